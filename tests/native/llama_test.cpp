// llama.cpp on the tiny random GGUF: the chat template it carries, and
// grammar-constrained decoding.
#include <llama.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "native/cpu_backend.hpp"

namespace quorvane::test {
namespace {

// Loads the model once per suite into a static that its tests share. Each generate() call makes
// and frees its own context and samplers, so no decoding state passes from one test or seed to the
// next.
class NativeLlama : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the backend starts, so that messages from initialisation and loading are filtered
    // too.
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    ASSERT_TRUE(native::load_cpu_backend());
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    model_ = llama_model_load_from_file(fixture_path("tiny-random-llama.gguf").c_str(), params);
  }

  // Also runs when the load failed, hence the null check. Clearing the pointer matters because the
  // derived grammar suite uses the same static and loads the model again for itself.
  static void TearDownTestSuite() {
    if (model_ != nullptr) llama_model_free(model_);
    model_ = nullptr;
    llama_backend_free();
  }

  void SetUp() override { ASSERT_NE(model_, nullptr) << "the tiny GGUF did not load"; }

  struct Generation {
    std::string text;
    bool finished = false;  // ended on an end-of-generation token, not on the budget
  };

  // Decodes the prompt, then samples under the grammar until end of generation.
  static Generation generate(const std::string& prompt, const std::string& grammar, uint32_t seed) {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    // One slot per prompt byte, plus 8 for tokens the tokenizer adds itself: the 63-byte prompt
    // used below gets 71 slots.
    std::vector<llama_token> tokens(prompt.size() + 8);
    const int n = llama_tokenize(vocab, prompt.c_str(), static_cast<int32_t>(prompt.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), /*add_special=*/true, /*parse_special=*/true);
    EXPECT_GT(n, 0);
    // llama_tokenize reports failure as a negative number, which would turn into a huge size if
    // cast directly.
    tokens.resize(static_cast<size_t>(std::max(n, 0)));

    llama_context_params cparams = llama_context_default_params();
    // The context has to hold the prompt and up to 95 sampled tokens that are fed back; 71 + 95 =
    // 166 fits. The batch size lets the whole prompt go through in the first decode.
    cparams.n_ctx = 256;
    cparams.n_batch = 256;
    cparams.n_threads = 2;
    cparams.n_threads_batch = 2;
    llama_context* ctx = llama_init_from_model(model_, cparams);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) return {};

    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler* grammar_sampler = llama_sampler_init_grammar(vocab, grammar.c_str(), "root");
    EXPECT_NE(grammar_sampler, nullptr) << "grammar did not parse";
    // The grammar comes first so that top-k picks its 40 among tokens the grammar allows. After
    // top-k, it could find that none of the 40 is allowed. The chain owns what is added to it, so
    // freeing the chain frees these samplers as well.
    if (grammar_sampler != nullptr) llama_sampler_chain_add(chain, grammar_sampler);
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(1.0f));
    // Last in the chain because this is the sampler that draws the token; the seed makes the draw
    // repeatable.
    llama_sampler_chain_add(chain, llama_sampler_init_dist(seed));

    Generation out;
    // The batch points at the caller's tokens without copying them. That is why `next` is declared
    // outside the loop: the following decode still reads it.
    llama_batch batch = llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()));
    llama_token next = 0;
    for (int step = 0; step < 96; ++step) {
      if (llama_decode(ctx, batch) != 0) {
        ADD_FAILURE() << "llama_decode failed at step " << step;
        break;
      }
      // Index -1 takes the logits of the last decoded token. The call also accepts the chosen
      // token, which moves the grammar forward, so no separate accept belongs here.
      next = llama_sampler_sample(chain, ctx, -1);
      if (llama_vocab_is_eog(vocab, next)) {
        out.finished = true;
        break;
      }
      char piece[128];
      const int len = llama_token_to_piece(vocab, next, piece, sizeof piece, 0, /*special=*/false);
      // The piece is not null-terminated, so its length is passed along. Zero means the token has
      // no visible text.
      if (len > 0) out.text.append(piece, static_cast<size_t>(len));
      batch = llama_batch_get_one(&next, 1);
    }
    llama_sampler_free(chain);
    llama_free(ctx);
    return out;
  }

  static inline llama_model* model_ = nullptr;
};

TEST_F(NativeLlama, ChatTemplateFromModelAppliesChatML) {
  const char* tmpl = llama_model_chat_template(model_, nullptr);
  ASSERT_NE(tmpl, nullptr) << "the GGUF carries no chat template";

  const llama_chat_message messages[] = {{"system", "Answer briefly."}, {"user", "Is it raining?"}};
  std::vector<char> buf(512);
  const int n = llama_chat_apply_template(tmpl, messages, 2, /*add_ass=*/true, buf.data(), static_cast<int32_t>(buf.size()));
  ASSERT_GT(n, 0) << "template not recognised";
  // The return value is the length the full text needs, which can exceed the buffer, so it is
  // checked before the string is built from it.
  ASSERT_LE(n, static_cast<int>(buf.size()));
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)),
            "<|im_start|>system\nAnswer briefly.<|im_end|>\n"
            "<|im_start|>user\nIs it raining?<|im_end|>\n"
            "<|im_start|>assistant\n");
}

// One grammar for the sampler and the regular expression that judges its output. The two must be
// changed together.
struct GrammarCase {
  const char* name;
  const char* gbnf;
  const char* pattern;  // the same language as a regular expression
};

// Keeps test names free of pointer values.
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

class NativeLlamaGrammar : public NativeLlama, public ::testing::WithParamInterface<GrammarCase> {};

TEST_P(NativeLlamaGrammar, OutputMatchesGrammar) {
  const GrammarCase& c = GetParam();
  // Several seeds: a random model wanders, and each walk must stay inside the grammar.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Generation g = generate("<|im_start|>user\nDoes it rain?<|im_end|>\n<|im_start|>assistant\n", c.gbnf, seed);
    // Checked apart from the pattern, since text cut off by the budget could still match: "yes
    // because a" is already a full match. The longest YesNoReason text has 12 + 20 = 32
    // characters, well within 96 steps even at one character per token.
    EXPECT_TRUE(g.finished) << "generation did not reach the end of the grammar: '" << g.text << "'";
    EXPECT_TRUE(std::regex_match(g.text, std::regex(c.pattern))) << "'" << g.text << "'";
  }
}

// The last argument names each case after its `name` field, which must therefore be unique and
// hold only characters that GoogleTest accepts in test names.
INSTANTIATE_TEST_SUITE_P(
    Grammars, NativeLlamaGrammar,
    ::testing::Values(
        GrammarCase{"YesNoReason", R"(root ::= ("yes" | "no") " because " [a-z ]{1,20})",
                    R"(^(yes|no) because [a-z ]{1,20}$)"},
        GrammarCase{"JsonCount", R"(root ::= "{\"count\": " [1-9] [0-9]{0,2} "}")",
                    R"(^\{"count": [1-9][0-9]{0,2}\}$)"}),
    [](const ::testing::TestParamInfo<GrammarCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvane::test
