// Walks a ggml Whisper file the way whisper.cpp's loader reads it, refusing every value
// that would make the loader or a later run abort, read out of bounds or run on
// uninitialised weights.
#include "transcribe/model_file.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>

namespace transcribe::model_file {
namespace {

static_assert(std::endian::native == std::endian::little, "model files are little-endian");

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
// The vocabulary sizes of the released models: English-only, multilingual, and the
// multilingual one with one more language. Beyond them whisper.cpp names language
// tokens it has no name for.
constexpr std::int32_t kMinVocab = 51864;
constexpr std::int32_t kMaxVocab = 51866;
// The encoder's convolutions turn 30 s of audio into exactly this many positions, and
// the decoder's context is this long in every released model.
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kFftBins = 1 + 400 / 2;
constexpr std::int32_t kMaxState = 8192;
constexpr std::int32_t kMaxLayers = 64;
constexpr std::uint32_t kMaxTokenBytes = 1024;
constexpr std::int32_t kMaxNameBytes = 256;
// whisper.cpp stores the quantization version as thousands in the file type.
constexpr std::int32_t kQuantVersionFactor = 1000;

// The file types whisper.cpp and its quantizer produce and run. 0 (all 32-bit floats)
// loads but aborts the first run; 4 and the unlisted ones abort the load.
std::optional<ggml_type> weight_type(std::int32_t ftype) {
  switch (ftype) {
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    default: return std::nullopt;
  }
}

// Sequential reads with skips, never past the length measured at the start.
class Reader {
 public:
  Reader(const std::filesystem::path& path, std::uint64_t length) : buffer_(1 << 16), length_(length) {
    in_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    in_.open(path, std::ios::binary);
  }
  bool is_open() const { return in_.is_open(); }
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return length_ - position_; }

  bool read(void* into, std::size_t count) {
    if (count > remaining()) return false;
    in_.read(static_cast<char*>(into), static_cast<std::streamsize>(count));
    if (!in_) return false;
    position_ += count;
    return true;
  }
  bool i32(std::int32_t& value) { return read(&value, sizeof value); }
  bool u32(std::uint32_t& value) { return read(&value, sizeof value); }
  bool skip(std::uint64_t count) {
    if (count > remaining()) return false;
    position_ += count;
    in_.seekg(static_cast<std::streamoff>(position_));
    return static_cast<bool>(in_);
  }

 private:
  std::vector<char> buffer_;  // before the stream, which uses it until it is gone
  std::ifstream in_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

struct Hyperparameters {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
      n_text_head, n_text_layer, n_mels, ftype;
};

struct ExpectedTensor {
  ggml_type type;
  std::array<std::int64_t, 3> ne;
  bool seen = false;
};

// The tensors whisper.cpp creates for these hyperparameters, by name.
std::map<std::string, ExpectedTensor> expected_tensors(const Hyperparameters& h, ggml_type wtype) {
  const ggml_type f32 = GGML_TYPE_F32;
  const ggml_type conv = GGML_TYPE_F16;  // f32 only in all-f32 files, which are refused
  std::map<std::string, ExpectedTensor> out;
  auto add = [&](std::string name, ggml_type type, std::int64_t ne0, std::int64_t ne1 = 1, std::int64_t ne2 = 1) {
    out.emplace(std::move(name), ExpectedTensor{type, {ne0, ne1, ne2}});
  };
  const std::int64_t a = h.n_audio_state;
  const std::int64_t t = h.n_text_state;
  add("encoder.positional_embedding", f32, a, h.n_audio_ctx);
  add("encoder.conv1.weight", conv, 3, h.n_mels, a);
  add("encoder.conv1.bias", f32, 1, a);
  add("encoder.conv2.weight", conv, 3, a, a);
  add("encoder.conv2.bias", f32, 1, a);
  add("encoder.ln_post.weight", f32, a);
  add("encoder.ln_post.bias", f32, a);
  // The blocks of both stacks; the decoder's have cross-attention besides.
  auto block = [&](const std::string& prefix, std::int64_t s) {
    add(prefix + "mlp_ln.weight", f32, s);
    add(prefix + "mlp_ln.bias", f32, s);
    add(prefix + "mlp.0.weight", wtype, s, 4 * s);
    add(prefix + "mlp.0.bias", f32, 4 * s);
    add(prefix + "mlp.2.weight", wtype, 4 * s, s);
    add(prefix + "mlp.2.bias", f32, s);
    for (const char* attention : {"attn", "cross_attn"}) {
      if (prefix.starts_with("encoder") && std::strcmp(attention, "cross_attn") == 0) continue;
      const std::string at = prefix + attention;
      add(at + "_ln.weight", f32, s);
      add(at + "_ln.bias", f32, s);
      add(at + ".query.weight", wtype, s, s);
      add(at + ".query.bias", f32, s);
      add(at + ".key.weight", wtype, s, s);
      add(at + ".value.weight", wtype, s, s);
      add(at + ".value.bias", f32, s);
      add(at + ".out.weight", wtype, s, s);
      add(at + ".out.bias", f32, s);
    }
  };
  for (int i = 0; i < h.n_audio_layer; ++i) block(fmt::format("encoder.blocks.{}.", i), a);
  add("decoder.positional_embedding", f32, t, h.n_text_ctx);
  add("decoder.token_embedding.weight", wtype, t, h.n_vocab);
  add("decoder.ln.weight", f32, t);
  add("decoder.ln.bias", f32, t);
  for (int i = 0; i < h.n_text_layer; ++i) block(fmt::format("decoder.blocks.{}.", i), t);
  return out;
}

std::unexpected<std::string> refuse(std::string why) { return std::unexpected(std::move(why)); }

// The tensors from the reader's position to the end of the file: each one expected,
// once, with its shape and type, its data inside the file; then none missing.
std::expected<void, std::string> walk_tensors(Reader& in, std::map<std::string, ExpectedTensor>& expected) {
  std::size_t seen = 0;
  while (in.remaining() > 0) {
    std::int32_t n_dims = 0, name_length = 0, ttype = 0;
    if (!in.i32(n_dims) || !in.i32(name_length) || !in.i32(ttype)) return refuse("the file ends inside a tensor header");
    if (n_dims < 1 || n_dims > 3) return refuse(fmt::format("a tensor has {} dimensions", n_dims));
    std::array<std::int64_t, 3> ne{1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t extent = 0;
      if (!in.i32(extent)) return refuse("the file ends inside a tensor header");
      ne[d] = extent;
    }
    if (name_length < 1 || name_length > kMaxNameBytes) return refuse(fmt::format("a tensor name is {} bytes long", name_length));
    std::string name(static_cast<std::size_t>(name_length), '\0');
    if (!in.read(name.data(), name.size())) return refuse("the file ends inside a tensor header");
    auto found = expected.find(name);
    if (found == expected.end()) return refuse(fmt::format("unknown tensor {}", name));
    ExpectedTensor& tensor = found->second;
    if (tensor.seen) return refuse(fmt::format("tensor {} appears twice", name));
    if (ne != tensor.ne) {
      return refuse(fmt::format("tensor {} has shape [{}, {}, {}], not [{}, {}, {}]", name, ne[0], ne[1], ne[2],
                                tensor.ne[0], tensor.ne[1], tensor.ne[2]));
    }
    if (ttype != tensor.type) {
      return refuse(fmt::format("tensor {} has type {}, not {}", name, ttype, static_cast<int>(tensor.type)));
    }
    const auto block = static_cast<std::int64_t>(ggml_blck_size(tensor.type));
    if (ne[0] % block != 0) return refuse(fmt::format("tensor {} does not divide into blocks of its type", name));
    const std::uint64_t bytes = static_cast<std::uint64_t>(ne[0] / block) * ggml_type_size(tensor.type) *
                                static_cast<std::uint64_t>(ne[1]) * static_cast<std::uint64_t>(ne[2]);
    if (!in.skip(bytes)) return refuse(fmt::format("the file ends inside tensor {}", name));
    tensor.seen = true;
    ++seen;
  }
  // A file without tensors "loads" with uninitialised weights.
  if (seen != expected.size()) {
    for (const auto& [name, tensor] : expected) {
      if (!tensor.seen) return refuse(fmt::format("the file ends before tensor {}", name));
    }
  }
  return {};
}

std::expected<void, std::string> check_hyperparameters(const Hyperparameters& h) {
  if (h.n_vocab < kMinVocab || h.n_vocab > kMaxVocab) return refuse(fmt::format("unsupported vocabulary size {}", h.n_vocab));
  if (h.n_audio_ctx != kAudioCtx) return refuse(fmt::format("unsupported audio context {}", h.n_audio_ctx));
  if (h.n_text_ctx != kTextCtx) return refuse(fmt::format("unsupported text context {}", h.n_text_ctx));
  if (h.n_mels != 80 && h.n_mels != 128) return refuse(fmt::format("unsupported number of mel bands {}", h.n_mels));
  if (h.n_audio_state != h.n_text_state) {
    return refuse(fmt::format("encoder width {} differs from decoder width {}", h.n_audio_state, h.n_text_state));
  }
  if (h.n_audio_state < 1 || h.n_audio_state > kMaxState) return refuse(fmt::format("unsupported width {}", h.n_audio_state));
  for (std::int32_t heads : {h.n_audio_head, h.n_text_head}) {
    if (heads < 1 || h.n_audio_state % heads != 0) {
      return refuse(fmt::format("{} attention heads do not divide the width {}", heads, h.n_audio_state));
    }
  }
  for (std::int32_t layers : {h.n_audio_layer, h.n_text_layer}) {
    if (layers < 1 || layers > kMaxLayers) return refuse(fmt::format("unsupported number of layers {}", layers));
  }
  return {};
}

// The file's length, when it is a regular file: a FIFO or a device would block or
// never end.
std::expected<std::uint64_t, std::string> regular_file_length(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return refuse("not a regular file");
  const std::uintmax_t length = std::filesystem::file_size(path, error);
  if (error) return refuse(error.message());
  return length;
}

// The voice-activity model's fixed layout: whisper.cpp sizes its arrays from the
// header and indexes four encoder layers whatever the header says.
constexpr std::array<std::array<std::int32_t, 3>, 4> kVadEncoder{{{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}}};
constexpr std::int32_t kVadLstm = 128;
constexpr std::int32_t kVadWindow = 512;
constexpr std::int32_t kVadContext = 64;
constexpr std::int32_t kMaxVadTypeBytes = 64;

}  // namespace

std::expected<void, std::string> check_vad_model(const std::filesystem::path& path) {
  auto length = regular_file_length(path);
  if (!length) return std::unexpected(length.error());
  Reader in(path, *length);
  if (!in.is_open()) return refuse("cannot be read");
  std::uint32_t magic = 0;
  if (!in.u32(magic) || magic != kMagic) return refuse("bad magic: not a ggml file");
  std::int32_t type_length = 0;
  if (!in.i32(type_length) || type_length < 0 || type_length > kMaxVadTypeBytes || !in.skip(static_cast<std::uint64_t>(type_length))) {
    return refuse("unsupported model type");
  }
  std::array<std::int32_t, 6> fields{};  // version (3), window, context, encoder layers
  for (auto& field : fields) {
    if (!in.i32(field)) return refuse("the file ends inside its header");
  }
  // The window the detector steps by and the context it keeps; other values stall or
  // overrun its loop.
  if (fields[3] != kVadWindow || fields[4] != kVadContext) {
    return refuse(fmt::format("unsupported window {} and context {}", fields[3], fields[4]));
  }
  if (fields[5] != static_cast<std::int32_t>(kVadEncoder.size())) {
    return refuse(fmt::format("unsupported number of encoder layers {}", fields[5]));
  }
  for (const auto& layer : kVadEncoder) {
    for (std::int32_t want : layer) {
      std::int32_t value = 0;
      if (!in.i32(value)) return refuse("the file ends inside its header");
      if (value != want) return refuse("unsupported encoder layout");
    }
  }
  std::array<std::int32_t, 4> tail{};  // LSTM input and hidden sizes, final convolution in and out
  for (auto& field : tail) {
    if (!in.i32(field)) return refuse("the file ends inside its header");
  }
  if (tail != std::array<std::int32_t, 4>{kVadLstm, kVadLstm, kVadLstm, 1}) return refuse("unsupported decoder layout");

  std::map<std::string, ExpectedTensor> expected;
  auto add = [&](std::string name, ggml_type type, std::int64_t ne0, std::int64_t ne1 = 1, std::int64_t ne2 = 1) {
    expected.emplace(std::move(name), ExpectedTensor{type, {ne0, ne1, ne2}});
  };
  add("_model.stft.forward_basis_buffer", GGML_TYPE_F16, 256, 1, 258);
  for (std::size_t i = 0; i < kVadEncoder.size(); ++i) {
    const auto& [in_channels, out_channels, kernel] = kVadEncoder[i];
    add(fmt::format("_model.encoder.{}.reparam_conv.weight", i), GGML_TYPE_F16, kernel, in_channels, out_channels);
    add(fmt::format("_model.encoder.{}.reparam_conv.bias", i), GGML_TYPE_F32, out_channels);
  }
  for (const char* gate : {"ih", "hh"}) {
    add(fmt::format("_model.decoder.rnn.weight_{}", gate), GGML_TYPE_F32, kVadLstm, 4 * kVadLstm);
    add(fmt::format("_model.decoder.rnn.bias_{}", gate), GGML_TYPE_F32, 4 * kVadLstm);
  }
  add("_model.decoder.decoder.2.weight", GGML_TYPE_F16, kVadLstm, 1);
  add("_model.decoder.decoder.2.bias", GGML_TYPE_F32, 1);
  return walk_tensors(in, expected);
}

std::expected<WhisperFileInfo, std::string> check_whisper_model(const std::filesystem::path& path) {
  auto length = regular_file_length(path);
  if (!length) return std::unexpected(length.error());
  Reader in(path, *length);
  if (!in.is_open()) return refuse("cannot be read");

  std::uint32_t magic = 0;
  if (!in.u32(magic) || magic != kMagic) return refuse("bad magic: not a ggml file");
  Hyperparameters h{};
  for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                              &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
    if (!in.i32(*field)) return refuse("the file ends inside its header");
  }
  if (auto fine = check_hyperparameters(h); !fine) return std::unexpected(fine.error());
  if (h.ftype < 0 || h.ftype / kQuantVersionFactor > GGML_QNT_VERSION) {
    return refuse(fmt::format("unsupported weight type {}", h.ftype));
  }
  const std::int32_t base_ftype = h.ftype % kQuantVersionFactor;
  if (base_ftype == GGML_FTYPE_ALL_F32) return refuse("weights in 32-bit floats (type 0) are not supported");
  const auto wtype = weight_type(base_ftype);
  if (!wtype) return refuse(fmt::format("unsupported weight type {}", h.ftype));

  std::int32_t n_mel = 0, n_fft = 0;
  if (!in.i32(n_mel) || !in.i32(n_fft)) return refuse("the file ends inside its mel filters");
  if (n_mel != h.n_mels || n_fft != kFftBins) return refuse(fmt::format("unsupported mel filters {} x {}", n_mel, n_fft));
  if (!in.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) {
    return refuse("the file ends inside its mel filters");
  }

  std::int32_t n_tokens = 0;
  if (!in.i32(n_tokens)) return refuse("the file ends before its vocabulary");
  // Token ids index the decoder's logits, which are n_vocab long.
  if (n_tokens < 1 || n_tokens > h.n_vocab) return refuse(fmt::format("unsupported number of tokens {}", n_tokens));
  bool has_space = false;
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    std::uint32_t token_length = 0;
    if (!in.u32(token_length)) return refuse("the file ends inside its vocabulary");
    if (token_length > kMaxTokenBytes) return refuse(fmt::format("token {} is {} bytes long", i, token_length));
    if (token_length == 1) {
      char byte = 0;
      if (!in.read(&byte, 1)) return refuse("the file ends inside its vocabulary");
      has_space |= byte == ' ';
    } else if (!in.skip(token_length)) {
      return refuse("the file ends inside its vocabulary");
    }
  }
  // The decoder looks the space token up by its text during every run.
  if (!has_space) return refuse("the vocabulary has no space token");

  auto expected = expected_tensors(h, *wtype);
  if (auto walked = walk_tensors(in, expected); !walked) return std::unexpected(walked.error());
  return WhisperFileInfo{in.position(), h.ftype, h.n_audio_layer, h.n_text_layer, h.n_audio_state};
}

}  // namespace transcribe::model_file
