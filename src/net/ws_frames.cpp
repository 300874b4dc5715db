#include "net/ws_frames.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/json_writer.h"

namespace torvik::net::ws {
namespace {

constexpr size_t kMaxHeader = 14;
constexpr size_t kMaxControlPayload = 125;

const Error& ErrorTooBig() {
  static const Error error = Error::New("message too big");
  return error;
}

const Error& ErrorInvalidUtf8() {
  static const Error error = Error::New("invalid UTF-8 in text message");
  return error;
}

Error ProtocolError(const char* what) { return Error::New(what); }

bool IsValidUtf8(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t rune;
    const size_t n = DecodeUtf8(text.substr(i), &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A whole text message, or a close frame with its reason, as the peer may send them: a
// close payload is empty or holds a 2-byte code and then UTF-8.
Error CheckPayload(Opcode opcode, std::span<const uint8_t> payload) {
  if (opcode == Opcode::kText && !IsValidUtf8(payload)) return ErrorInvalidUtf8();
  if (opcode == Opcode::kClose) {
    if (payload.size() == 1) return ProtocolError("bad close frame");
    if (payload.size() > 2 && !IsValidUtf8(payload.subspan(2))) return ErrorInvalidUtf8();
  }
  return Error();
}

// XORs `data` with the 4-byte key starting at key byte `offset`; word by word where it can.
void ApplyMask(uint8_t* data, size_t size, const uint8_t key[4]) {
  uint64_t key8;
  uint8_t repeated[8];
  for (int i = 0; i < 8; ++i) repeated[i] = key[i % 4];
  std::memcpy(&key8, repeated, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= key8;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] ^= key[i % 4];
}

uint64_t RandomSeed() {
  uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
    seed = reinterpret_cast<uintptr_t>(&seed) ^ 0x9E3779B97F4A7C15ull;
  }
  return seed;
}

bool IsControl(Opcode opcode) { return static_cast<uint8_t>(opcode) >= 0x8; }

bool IsKnown(uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

std::string Base64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

FrameWriter::FrameWriter(Role role) : role_(role), mask_state_(RandomSeed()) {}

// splitmix64: masking keys must not be predictable to the page, which a seed from the
// system's generator gives; drawing each key from it would cost a lock per frame.
uint32_t FrameWriter::NextMaskKey() {
  uint64_t z = (mask_state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(z ^ (z >> 31));
}

void FrameWriter::Append(Opcode opcode, std::span<const uint8_t> payload) {
  const bool masked = role_ == Role::kClient;
  uint8_t header[kMaxHeader];
  size_t n = 0;
  header[n++] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
  const uint8_t mask_bit = masked ? 0x80 : 0;
  const uint64_t size = payload.size();
  if (size < 126) {
    header[n++] = static_cast<uint8_t>(mask_bit | size);
  } else if (size <= 0xFFFF) {
    header[n++] = static_cast<uint8_t>(mask_bit | 126);
    header[n++] = static_cast<uint8_t>(size >> 8);
    header[n++] = static_cast<uint8_t>(size);
  } else {
    header[n++] = static_cast<uint8_t>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header[n++] = static_cast<uint8_t>(size >> shift);
  }
  uint8_t key[4] = {};
  if (masked) {
    const uint32_t k = NextMaskKey();
    std::memcpy(key, &k, 4);
    std::memcpy(header + n, key, 4);
    n += 4;
  }
  // Appended, not resized and then overwritten: that would clear every byte first.
  const size_t start = buffer_.size();
  buffer_.insert(buffer_.end(), header, header + n);
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  if (masked) ApplyMask(buffer_.data() + start + n, payload.size(), key);
}

void FrameWriter::AppendClose(uint16_t code, std::string_view reason) {
  std::vector<uint8_t> payload;
  payload.push_back(static_cast<uint8_t>(code >> 8));
  payload.push_back(static_cast<uint8_t>(code));
  const size_t room = kMaxControlPayload - 2;
  payload.insert(payload.end(), reason.begin(), reason.begin() + std::min(reason.size(), room));
  Append(Opcode::kClose, payload);
}

CloseReason ParseClosePayload(std::span<const uint8_t> payload) {
  CloseReason out;
  if (payload.size() >= 2) {
    out.code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
    out.reason.assign(payload.begin() + 2, payload.end());
  }
  return out;
}

FrameReader::FrameReader(Role role, size_t max_message) : role_(role), max_message_(max_message) {}

std::span<uint8_t> FrameReader::Prepare(size_t min_size) {
  // Move what is left to the front once the front is used up, so the buffer stays small.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && buffer_.size() - end_ < min_size) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < min_size) buffer_.resize(end_ + min_size);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::Commit(size_t n) { end_ += std::min(n, buffer_.size() - end_); }

void FrameReader::Feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = Prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

Result<std::optional<Message>> FrameReader::Next() {
  for (;;) {
    const uint8_t* p = buffer_.data() + begin_;
    const size_t available = end_ - begin_;
    if (available < 2) return std::optional<Message>();
    const bool fin = p[0] & 0x80;
    const uint8_t raw_opcode = p[0] & 0x0F;
    if (p[0] & 0x70) return ProtocolError("reserved bits set");
    if (!IsKnown(raw_opcode)) return ProtocolError("unknown opcode");
    const auto opcode = static_cast<Opcode>(raw_opcode);
    const bool masked = p[1] & 0x80;
    if (masked != (role_ == Role::kServer)) {
      return ProtocolError(masked ? "masked frame from the server"
                                  : "unmasked frame from the client");
    }
    uint64_t size = p[1] & 0x7F;
    size_t header = 2;
    if (size == 126) {
      if (available < 4) return std::optional<Message>();
      size = uint64_t{p[2]} << 8 | p[3];
      header = 4;
    } else if (size == 127) {
      if (available < 10) return std::optional<Message>();
      size = 0;
      for (int i = 2; i < 10; ++i) size = size << 8 | p[i];
      if (size >> 63) return ProtocolError("bad frame length");
      header = 10;
    }
    if (IsControl(opcode) && (!fin || size > kMaxControlPayload)) {
      return ProtocolError("bad control frame");
    }
    // Only a continuation adds to the fragments held; they may still hold the last
    // message joined from fragments, which a new message has nothing to do with.
    const size_t joined =
        opcode == Opcode::kContinuation && fragmented_opcode_ ? fragments_.size() : 0;
    if (size > max_message_ || joined + size > max_message_) return ErrorTooBig();
    uint8_t key[4] = {};
    if (masked) {
      if (available < header + 4) return std::optional<Message>();
      std::memcpy(key, p + header, 4);
      header += 4;
    }
    if (available < header + size) {
      // Wait for the rest; Prepare then keeps room for the whole frame.
      return std::optional<Message>();
    }
    uint8_t* payload = buffer_.data() + begin_ + header;
    if (masked) ApplyMask(payload, size, key);
    begin_ += header + size;
    const std::span<const uint8_t> bytes(payload, size);

    if (IsControl(opcode)) {
      if (auto err = CheckPayload(opcode, bytes)) return err;
      return std::optional<Message>(Message{opcode, bytes});
    }
    if (opcode == Opcode::kContinuation) {
      if (!fragmented_opcode_) return ProtocolError("continuation without a message");
      fragments_.insert(fragments_.end(), bytes.begin(), bytes.end());
      if (!fin) continue;
      const Opcode whole = *fragmented_opcode_;
      fragmented_opcode_.reset();
      if (auto err = CheckPayload(whole, fragments_)) return err;
      return std::optional<Message>(Message{whole, fragments_});
    }
    if (fragmented_opcode_) return ProtocolError("new message inside a fragmented one");
    if (fin) {
      fragments_.clear();
      if (auto err = CheckPayload(opcode, bytes)) return err;
      return std::optional<Message>(Message{opcode, bytes});
    }
    fragmented_opcode_ = opcode;
    fragments_.assign(bytes.begin(), bytes.end());
  }
}

uint16_t FrameReader::CloseCodeOf(const Error& err) {
  if (err.Text() == ErrorTooBig().Text()) return kCloseTooBig;
  if (err.Text() == ErrorInvalidUtf8().Text()) return kCloseInvalidPayload;
  return kCloseProtocolError;
}

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGuid;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest);
}

std::string NewHandshakeKey() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const uint64_t a = RandomSeed(), b = RandomSeed() * 31 + 7;
    std::memcpy(bytes, &a, 8);
    std::memcpy(bytes + 8, &b, 8);
  }
  return Base64(bytes);
}

}  // namespace torvik::net::ws
