// Makes a tiny random-weight llama GGUF through libllama itself, so the file is
// exactly what the library we link expects to load.
//
// The tokenizer comes from a vocab-only GGUF (its tokenizer.* keys are copied);
// the network is tiny (64-wide, 2 layers, 4 heads with 2 KV heads) with seeded
// weights, and a ChatML chat template is added. The model saver does not write
// the chat template, so the saved file is read back, given the template and
// written again.
//
// usage: make_tiny_gguf VOCAB.gguf OUT.gguf [--no-template]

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

namespace {

constexpr uint32_t kSeed = 20261216;
constexpr uint32_t kContext = 512;
constexpr uint32_t kEmbedding = 64;
constexpr uint32_t kLayers = 2;
constexpr uint32_t kHeads = 4;
constexpr uint32_t kKvHeads = 2;
constexpr uint32_t kFeedForward = 128;

constexpr const char* kChatTemplate =
    "{% for message in messages %}"
    "{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Each tensor gets its own stream, seeded from its name, so the values do not
// depend on the order in which the library asks for them.
void fill_tensor(ggml_tensor* tensor, void*) {
  uint32_t hash = 2166136261u;
  for (const char* c = tensor->name; *c != '\0'; ++c) hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
  std::mt19937 rng(kSeed ^ hash);
  std::normal_distribution<float> normal(0.0f, 0.02f);

  const bool is_norm = std::string_view(tensor->name).find("norm") != std::string_view::npos;
  std::vector<float> values(static_cast<size_t>(ggml_nelements(tensor)));
  for (float& v : values) v = is_norm ? 1.0f : normal(rng);
  if (tensor->type != GGML_TYPE_F32) {
    std::fprintf(stderr, "make_tiny_gguf: unexpected tensor type for %s\n", tensor->name);
    std::abort();
  }
  ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

gguf_context* tokenizer_metadata(const char* vocab_path) {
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
  gguf_set_val_u32(meta, "llama.context_length", kContext);
  gguf_set_val_u32(meta, "llama.embedding_length", kEmbedding);
  gguf_set_val_u32(meta, "llama.block_count", kLayers);
  gguf_set_val_u32(meta, "llama.feed_forward_length", kFeedForward);
  gguf_set_val_u32(meta, "llama.attention.head_count", kHeads);
  gguf_set_val_u32(meta, "llama.attention.head_count_kv", kKvHeads);
  gguf_set_val_u32(meta, "llama.rope.dimension_count", kEmbedding / kHeads);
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
  const bool plain = argc == 4 && std::string_view(argv[3]) == "--no-template";
  if (argc != 3 && !plain) {
    std::fprintf(stderr, "usage: %s VOCAB.gguf OUT.gguf [--no-template]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[2];
  const std::string saved = out + ".partial";

  llama_log_set(quiet_log, nullptr);
  llama_backend_init();

  gguf_context* meta = tokenizer_metadata(argv[1]);
  if (meta == nullptr) {
    std::fprintf(stderr, "make_tiny_gguf: cannot read %s\n", argv[1]);
    return 1;
  }
  llama_model_params params = llama_model_default_params();
  llama_model* model = llama_model_init_from_user(meta, fill_tensor, nullptr, params);
  if (model == nullptr) {
    std::fprintf(stderr, "make_tiny_gguf: libllama refused the model description\n");
    gguf_free(meta);
    return 1;
  }
  llama_model_save_to_file(model, saved.c_str());
  llama_model_free(model);
  gguf_free(meta);

  const bool ok = finish_file(saved, out, !plain);
  std::remove(saved.c_str());
  llama_backend_free();
  if (!ok) {
    std::fprintf(stderr, "make_tiny_gguf: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
