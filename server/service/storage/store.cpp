/*
 * Holds the shared refusal errors, invite-code normalization, the entry point that opens a store,
 * and id generation. OpenStore picks an SQL engine for the spec, wraps it in SqlStore, and runs
 * Migrate before any caller gets the store.
 */
#include "service/storage/store.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "service/storage/sql_store.h"

namespace torvik::service {

// Built once on first call and returned by reference, as are the refusals below.
const Error& NameTaken() {
  static const Error error = Error::New("name taken");
  return error;
}

const Error& EmailTaken() {
  static const Error error = Error::New("email taken");
  return error;
}

const Error& RoomFull() {
  static const Error error = Error::New("room full");
  return error;
}

const Error& NoFreeSubnet() {
  static const Error error = Error::New("no free subnet");
  return error;
}

const Error& AlreadyExists() {
  static const Error error = Error::New("already exists");
  return error;
}

const Error& Banned() {
  static const Error error = Error::New("banned");
  return error;
}

const Error& RoomLimit() {
  static const Error error = Error::New("room limit");
  return error;
}

std::string InviteCodeKey(std::string_view code) {
  std::string key;
  key.reserve(code.size());
  // Upper-casing comes first, so lower-case i, l and o are mapped too: "ab-lo" gives "AB10".
  for (char c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    key += c;
  }
  return key;
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& spec) {
  auto engine = SqlEngineFor(spec);
  if (!engine) return engine.error();
  auto store = std::make_unique<SqlStore>(std::move(*engine));
  // On failure the unmigrated store is destroyed here and never reaches the caller.
  if (Error error = store->Migrate()) return error;
  return std::unique_ptr<Store>(std::move(store));
}

std::string NewId() {
  std::array<unsigned char, 16> bytes;
  // Without randomness ids could collide or be guessed; nothing sensible can go on.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  // Two digits per byte, high nibble first: 0xa7 becomes "a7".
  for (unsigned char byte : bytes) {
    id += kDigits[byte >> 4];
    id += kDigits[byte & 0x0f];
  }
  return id;
}

}  // namespace torvik::service
