// ONNX Runtime with the sentencepiece tokenizer: text -> token ids -> the
// synthetic MiniLM-shaped encoder -> mean pooling -> a 384-float vector.
#include <onnxruntime_cxx_api.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_files.hpp"

namespace quorvane::test {
namespace {

// Width of the encoder's output per token, and so the length of each pooled vector.
constexpr size_t kHidden = 384;

// Keeps one environment, session and tokenizer for the whole suite. A test turns texts into a
// padded Batch with tokenize(), then passes it to embed(), which runs the session and pools the
// result.
class NativeOnnxRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The session is built on this environment, which has to outlive it; teardown therefore
    // deletes the session first.
    env_ = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "native-test");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(2);
    session_ = new Ort::Session(*env_, fixture_path("onnx/minilm-synthetic.onnx").c_str(), options);
    // Held by a unique_ptr until the load succeeds. On failure the ASSERT returns, the object is
    // freed and tokenizer_ stays null, which SetUp reports.
    auto tokenizer = std::make_unique<sentencepiece::SentencePieceProcessor>();
    const auto status = tokenizer->Load(fixture_path("onnx/tokenizer.model"));
    ASSERT_TRUE(status.ok()) << status.ToString();
    tokenizer_ = tokenizer.release();
  }

  static void TearDownTestSuite() {
    delete tokenizer_;
    delete session_;
    delete env_;
    tokenizer_ = nullptr;
    session_ = nullptr;
    env_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(session_, nullptr) << "the encoder did not load";
    ASSERT_NE(tokenizer_, nullptr);
  }

  // Token ids of a batch of texts, padded with id 0 and masked.
  struct Batch {
    int64_t rows = 0;
    int64_t cols = 0;
    // Row-major, each with rows * cols entries: the cell for row r and token t sits at r * cols +
    // t.
    std::vector<int64_t> ids, mask, types;
  };

  // Works in two passes, because the padded width is known only once every text is encoded. Texts
  // of 3 and 5 ids give cols = 5, and the first row's mask reads 1 1 1 0 0.
  static Batch tokenize(const std::vector<std::string>& texts) {
    std::vector<std::vector<int>> encoded;
    Batch b;
    for (const auto& text : texts) {
      encoded.emplace_back();
      EXPECT_TRUE(tokenizer_->Encode(text, &encoded.back()).ok());
      b.cols = std::max<int64_t>(b.cols, static_cast<int64_t>(encoded.back().size()));
    }
    b.rows = static_cast<int64_t>(texts.size());
    for (const auto& row : encoded) {
      for (int64_t j = 0; j < b.cols; ++j) {
        const bool real = j < static_cast<int64_t>(row.size());
        b.ids.push_back(real ? row[static_cast<size_t>(j)] : 0);
        b.mask.push_back(real ? 1 : 0);
        b.types.push_back(0);
      }
    }
    return b;
  }

  // Runs the encoder on raw ids and returns the mean-pooled vector of each row.
  static std::vector<std::vector<float>> embed(Batch& b) {
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 2> shape{b.rows, b.cols};
    // These tensors borrow the vectors' memory rather than copying it, so the batch must stay
    // alive and unresized until Run returns.
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<int64_t>(mem, b.ids.data(), b.ids.size(), shape.data(), shape.size()),
        Ort::Value::CreateTensor<int64_t>(mem, b.mask.data(), b.mask.size(), shape.data(), shape.size()),
        Ort::Value::CreateTensor<int64_t>(mem, b.types.data(), b.types.size(), shape.data(), shape.size())};
    // Matched to the inputs by position, so both arrays must keep the same order.
    const std::array<const char*, 3> input_names{"input_ids", "attention_mask", "token_type_ids"};
    const char* output_name = "last_hidden_state";
    // A failed run throws Ort::Exception, which the vocabulary test relies on.
    auto outputs = session_->Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                                 &output_name, 1);

    const auto out_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
    EXPECT_EQ(out_shape, (std::vector<int64_t>{b.rows, b.cols, static_cast<int64_t>(kHidden)}));
    const float* hidden = outputs[0].GetTensorData<float>();
    std::vector<std::vector<float>> pooled(static_cast<size_t>(b.rows), std::vector<float>(kHidden, 0.0f));
    for (int64_t r = 0; r < b.rows; ++r) {
      float count = 0;
      for (int64_t t = 0; t < b.cols; ++t) {
        // Padding is left out of both the sum and the count, so a row's mean does not depend on
        // how wide the batch is.
        if (b.mask[static_cast<size_t>(r * b.cols + t)] == 0) continue;
        count += 1;
        // Steps over whole token vectors: with cols = 5, row 1 and token 2 start at (5 + 2) * 384
        // = 2688.
        const float* row = hidden + (r * b.cols + t) * static_cast<int64_t>(kHidden);
        for (size_t k = 0; k < kHidden; ++k) pooled[static_cast<size_t>(r)][k] += row[k];
      }
      // A row with no real tokens keeps its zeros instead of being divided by zero.
      for (float& v : pooled[static_cast<size_t>(r)]) v /= std::max(count, 1.0f);
    }
    return pooled;
  }

  static inline Ort::Env* env_ = nullptr;
  static inline Ort::Session* session_ = nullptr;
  static inline sentencepiece::SentencePieceProcessor* tokenizer_ = nullptr;
};

TEST_F(NativeOnnxRuntime, SentenceBecomes384FiniteFloats) {
  Batch b = tokenize({"Das Treffen beginnt um neun."});
  ASSERT_GT(b.cols, 1) << "the tokenizer produced no pieces";
  const auto vectors = embed(b);
  ASSERT_EQ(vectors.size(), 1u);
  ASSERT_EQ(vectors[0].size(), kHidden);
  double norm = 0;
  for (float v : vectors[0]) {
    ASSERT_TRUE(std::isfinite(v));
    norm += double(v) * v;
  }
  // An all-zero vector would pass the finite check, so the squared length is tested too.
  EXPECT_GT(norm, 0.0);
}

TEST_F(NativeOnnxRuntime, PaddingInABatchDoesNotChangeAVector) {
  const std::string short_text = "la réunion commence";
  Batch alone = tokenize({short_text});
  // The longer text comes first to force padding onto the short one, which is row 1 here but row 0
  // when alone.
  Batch padded = tokenize({"встреча начинается в девять и мы записываем каждый экран", short_text});
  ASSERT_GT(padded.cols, alone.cols) << "the batch needs padding for this check";
  const auto single = embed(alone);
  const auto batched = embed(padded);
  // Compared within a tolerance, since floating-point results may differ slightly between batch
  // shapes.
  for (size_t k = 0; k < kHidden; ++k) EXPECT_NEAR(single[0][k], batched[1][k], 1e-5f) << "dimension " << k;
}

TEST_F(NativeOnnxRuntime, EncoderVocabularyMatchesTokenizer) {
  // Valid ids run from 0 to pieces - 1, so the two one-token batches below sit on either side of
  // the limit. Together they pin the encoder's vocabulary to exactly the tokenizer's size.
  const int64_t pieces = tokenizer_->GetPieceSize();
  Batch last{1, 1, {pieces - 1}, {1}, {0}};
  EXPECT_NO_THROW(embed(last)) << "the encoder rejects the tokenizer's last id";
  Batch beyond{1, 1, {pieces}, {1}, {0}};
  EXPECT_THROW(embed(beyond), Ort::Exception) << "the encoder has more rows than the tokenizer has pieces";
}

}  // namespace
}  // namespace quorvane::test
