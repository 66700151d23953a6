// Makes a tiny random-weight llama GGUF through libllama itself, so the file is
// exactly what the library we link expects to load.
//
// The tokenizer comes from a vocab-only GGUF (its tokenizer.* keys are copied);
// the network is tiny (64-wide, 2 layers, 4 heads with 2 KV heads) with seeded
// weights, and a ChatML chat template is added. The model saver does not write
// the chat template, so the saved file is read back, given the template and
// written again.
//
// `--shape small-q4` makes the benchmarks' model instead: the layer sizes of the
// smaller catalogue model (1536 wide, 28 layers, 12 heads with 2 KV heads, 8960
// feed-forward), quantised to Q4_K_M like the file users download, so generation
// speed is measured on the same amount of arithmetic. Only the vocabulary differs.
//
// `--eager` makes a tiny model that still says nothing, but ends quickly: its last
// layer strongly prefers the end-of-generation token and the tokens made only of
// `"`, `]` and `}`. Under a JSON grammar that closes every string and array at its
// first chance, so the replies are short and valid (empty texts and lists), where
// plain random weights wander inside a string until the token limit. One residual
// dimension carries a constant that no layer writes to, and the output norm reads
// only that dimension, so every position gives the same preference.
//
// usage: make_tiny_gguf VOCAB.gguf OUT.gguf [--no-template] [--shape small-q4] [--eager]

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "native/cpu_backend.hpp"

namespace {

constexpr uint32_t kSeed = 20261216;

struct Shape {
  uint32_t context;
  uint32_t embedding;
  uint32_t layers;
  uint32_t heads;
  uint32_t kv_heads;
  uint32_t feed_forward;
  bool quantise;  // to Q4_K_M after saving
};

constexpr Shape kTiny{512, 64, 2, 4, 2, 128, false};
constexpr Shape kSmallQ4{8192, 1536, 28, 12, 2, 8960, true};

constexpr const char* kChatTemplate =
    "{% for message in messages %}"
    "{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// The eager model's preferences: the token ids it favours.
struct Eager {
  std::vector<uint32_t> favoured;
};
constexpr float kEagerConstant = 10.0f;  // the residual dimension 0 of every position
constexpr float kEagerFavour = 2.0f;     // output weight on dimension 0 of a favoured token

void make_eager(ggml_tensor* tensor, std::vector<float>& values, const Eager& eager) {
  const std::string_view name = tensor->name;
  const auto width = static_cast<size_t>(tensor->ne[0]);
  if (name == "token_embd.weight") {
    for (size_t row = 0; row < values.size() / width; ++row) values[row * width] = kEagerConstant;
  } else if (name.ends_with("attn_output.weight") || name.ends_with("ffn_down.weight")) {
    for (size_t i = 0; i < width; ++i) values[i] = 0.0f;  // output row 0: nothing writes dimension 0
  } else if (name == "output_norm.weight") {
    for (size_t i = 1; i < values.size(); ++i) values[i] = 0.0f;
  } else if (name == "output.weight") {
    for (size_t row = 0; row < values.size() / width; ++row) values[row * width] = 0.0f;
    for (uint32_t token : eager.favoured) values[static_cast<size_t>(token) * width] = kEagerFavour;
  }
}

// Each tensor gets its own stream, seeded from its name, so the values do not
// depend on the order in which the library asks for them.
void fill_tensor(ggml_tensor* tensor, void* user_data) {
  uint32_t hash = 2166136261u;
  for (const char* c = tensor->name; *c != '\0'; ++c) hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
  std::mt19937 rng(kSeed ^ hash);
  std::normal_distribution<float> normal(0.0f, 0.02f);

  const bool is_norm = std::string_view(tensor->name).find("norm") != std::string_view::npos;
  std::vector<float> values(static_cast<size_t>(ggml_nelements(tensor)));
  for (float& v : values) v = is_norm ? 1.0f : normal(rng);
  if (user_data != nullptr) make_eager(tensor, values, *static_cast<const Eager*>(user_data));
  if (tensor->type != GGML_TYPE_F32) {
    std::fprintf(stderr, "make_tiny_gguf: unexpected tensor type for %s\n", tensor->name);
    std::abort();
  }
  ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

// Tokens whose text (word-start marks aside) is made only of `"`, `]` and `}`, and the
// end-of-generation token.
std::vector<uint32_t> eager_tokens(const gguf_context* meta) {
  std::vector<uint32_t> favoured;
  const int64_t tokens = gguf_find_key(meta, "tokenizer.ggml.tokens");
  if (tokens >= 0) {
    for (size_t i = 0; i < gguf_get_arr_n(meta, tokens); ++i) {
      std::string_view text = gguf_get_arr_str(meta, tokens, i);
      bool closing = !text.empty();
      bool any = false;
      for (size_t at = 0; at < text.size() && closing;) {
        if (text.substr(at).starts_with("\xE2\x96\x81")) {  // the word-start mark
          at += 3;
        } else if (text[at] == '"' || text[at] == ']' || text[at] == '}') {
          any = true;
          ++at;
        } else {
          closing = false;
        }
      }
      if (closing && any) favoured.push_back(static_cast<uint32_t>(i));
    }
  }
  const int64_t eos = gguf_find_key(meta, "tokenizer.ggml.eos_token_id");
  if (eos >= 0) favoured.push_back(gguf_get_val_u32(meta, eos));
  return favoured;
}

gguf_context* tokenizer_metadata(const char* vocab_path, const Shape& shape) {
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* vocab = gguf_init_from_file(vocab_path, params);
  if (vocab == nullptr) return nullptr;
  gguf_context* meta = gguf_init_empty();
  gguf_set_kv(meta, vocab);
  gguf_free(vocab);

  std::vector<std::string> others;
  for (int64_t i = 0; i < gguf_get_n_kv(meta); ++i) {
    std::string key = gguf_get_key(meta, i);
    if (!key.starts_with("tokenizer.")) others.push_back(key);
  }
  for (const auto& key : others) gguf_remove_key(meta, key.c_str());

  gguf_set_val_str(meta, "general.architecture", "llama");
  gguf_set_val_str(meta, "general.name", "tiny-random-llama");
  gguf_set_val_u32(meta, "llama.context_length", shape.context);
  gguf_set_val_u32(meta, "llama.embedding_length", shape.embedding);
  gguf_set_val_u32(meta, "llama.block_count", shape.layers);
  gguf_set_val_u32(meta, "llama.feed_forward_length", shape.feed_forward);
  gguf_set_val_u32(meta, "llama.attention.head_count", shape.heads);
  gguf_set_val_u32(meta, "llama.attention.head_count_kv", shape.kv_heads);
  gguf_set_val_u32(meta, "llama.rope.dimension_count", shape.embedding / shape.heads);
  gguf_set_val_f32(meta, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_f32(meta, "llama.rope.freq_base", 10000.0f);
  return meta;
}

// Reads the saved model back with its tensor data, adds the chat template (unless the model is
// to have none) and writes the final file.
bool finish_file(const std::string& saved, const std::string& out, bool with_template) {
  ggml_context* data = nullptr;
  gguf_init_params params{/*no_alloc=*/false, /*ctx=*/&data};
  gguf_context* file = gguf_init_from_file(saved.c_str(), params);
  if (file == nullptr) return false;
  gguf_context* final_file = gguf_init_empty();
  gguf_set_kv(final_file, file);
  if (with_template) gguf_set_val_str(final_file, "tokenizer.chat_template", kChatTemplate);
  for (int64_t i = 0; i < gguf_get_n_tensors(file); ++i) {
    gguf_add_tensor(final_file, ggml_get_tensor(data, gguf_get_tensor_name(file, i)));
  }
  const bool ok = gguf_write_to_file(final_file, out.c_str(), /*only_meta=*/false);
  gguf_free(final_file);
  gguf_free(file);
  ggml_free(data);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = false;
  bool eager = false;
  Shape shape = kTiny;
  bool usage_ok = argc >= 3;
  for (int i = 3; i < argc && usage_ok; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-template") {
      plain = true;
    } else if (arg == "--eager") {
      eager = true;
    } else if (arg == "--shape" && i + 1 < argc && std::string_view(argv[i + 1]) == "small-q4") {
      shape = kSmallQ4;
      ++i;
    } else {
      usage_ok = false;
    }
  }
  if (!usage_ok) {
    std::fprintf(stderr, "usage: %s VOCAB.gguf OUT.gguf [--no-template] [--shape small-q4] [--eager]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[2];
  const std::string saved = out + ".partial";
  const std::string quantised = out + ".q4.partial";

  llama_log_set(quiet_log, nullptr);
  llama_backend_init();
  quorvane::native::load_cpu_backend();

  gguf_context* meta = tokenizer_metadata(argv[1], shape);
  if (meta == nullptr) {
    std::fprintf(stderr, "make_tiny_gguf: cannot read %s\n", argv[1]);
    return 1;
  }
  llama_model_params params = llama_model_default_params();
  Eager preferences{eager_tokens(meta)};
  llama_model* model = llama_model_init_from_user(meta, fill_tensor, eager ? &preferences : nullptr, params);
  if (model == nullptr) {
    std::fprintf(stderr, "make_tiny_gguf: libllama refused the model description\n");
    gguf_free(meta);
    return 1;
  }
  llama_model_save_to_file(model, saved.c_str());
  llama_model_free(model);
  gguf_free(meta);

  bool ok = true;
  std::string final_input = saved;
  if (shape.quantise) {
    llama_model_quantize_params quantize = llama_model_quantize_default_params();
    quantize.ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M;
    ok = llama_model_quantize(saved.c_str(), quantised.c_str(), &quantize) == 0;
    std::remove(saved.c_str());
    final_input = quantised;
  }
  ok = ok && finish_file(final_input, out, !plain);
  std::remove(final_input.c_str());
  llama_backend_free();
  if (!ok) {
    std::fprintf(stderr, "make_tiny_gguf: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
