/*
 * Encrypts and decrypts the user's data with AES-256-GCM under one 32-byte key per user, looked up
 * once and then cached. The protector first asks the Secret Service for the key (stored there as
 * base64), falls back to a raw key file in key_dir, and creates a new key only when neither holds
 * one. A note file in key_dir records that the key once went to the Secret Service, so that a
 * silent or locked keyring later blocks protection instead of making a second key. protect and
 * unprotect both obtain the key under a mutex, then hand it to seal_with_key and open_with_key,
 * which build and check the blob layout.
 */
#include "platform/linux/data_protection_linux.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "platform/linux/secret_service_linux.hpp"
#include "util/files.hpp"

namespace sorvane::platform {
namespace fs = std::filesystem;
using util::Err;
using util::Ok;

namespace {

constexpr std::string_view kMagic = "SVDP";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeader = 5;  // magic + version, authenticated as associated data
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::size_t kKeyBytes = 32;

constexpr const char* kKeyFile = "data-protection.key";
// Present while the key lives in the Secret Service: a silent keyring then means "unreachable",
// never "no key yet".
constexpr const char* kInServiceNote = "key-in-secret-service";

using Bytes = util::Result<std::string, ProtectionError>;

ProtectionError err(std::string text) { return ProtectionError{std::move(text)}; }

std::optional<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a terminating
  // NUL; for a 32-byte key that is 4 * 11 + 1 = 45 bytes, and the returned n of 44 trims the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Exactly a 32-byte key in base64, else none.
std::optional<std::string> decode_key(std::string_view text) {
  // 44 is the base64 length of exactly 32 bytes, so any other length is rejected before decoding.
  if (text.size() != 44) return std::nullopt;
  std::string out(33, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // 44 characters with one "=" of padding decode to 33 bytes, the last being padding.
  if (n != 33 || text.back() != '=' || text[text.size() - 2] == '=') return std::nullopt;
  // Drops the 33rd byte that EVP_DecodeBlock produced from the "=" padding.
  out.resize(kKeyBytes);
  return out;
}

// Frees the OpenSSL context on every return path of seal_with_key and open_with_key; allocation
// failure leaves ctx null, which both callers check first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

class LinuxDataProtector final : public DataProtector {
 public:
  explicit LinuxDataProtector(LinuxDataProtectionOptions options) : options_(std::move(options)) {}

  Bytes protect(std::string_view plain) override {
    // Fails without sealing when no key can be loaded or made, passing the lookup's error through.
    auto key = key_or_error();
    if (key.is_err()) return Err(std::move(key).error());
    return seal_with_key(key.value(), plain);
  }

  Bytes unprotect(std::string_view blob) override {
    // A blob that is not ours is refused before the key is even looked for.
    if (blob.size() < kHeader + kNonce + kTag || blob.substr(0, 4) != kMagic) {
      return Err(err("not a protected blob"));
    }
    auto key = key_or_error();
    if (key.is_err()) return Err(std::move(key).error());
    return open_with_key(key.value(), blob);
  }

  KeyHome home() const {
    std::lock_guard lock(mu_);
    return home_;
  }

 private:
  // The key, loaded once; a failure is not kept, so the next call tries again.
  Bytes key_or_error() {
    // The lock is held across load_key, so two threads calling protect at once cannot each create
    // and store a different new key.
    std::lock_guard lock(mu_);
    if (key_) return Ok(*key_);
    auto loaded = load_key();
    // Only a successful load is cached; home_ was already set inside load_key's path.
    if (loaded.is_ok()) key_ = loaded.value();
    return loaded;
  }

  fs::path key_file() const { return options_.key_dir / kKeyFile; }
  fs::path note_file() const { return options_.key_dir / kInServiceNote; }

  Bytes load_key() {
    // A disabled Secret Service counts as unreachable, so a note left by an earlier run still
    // stops a new key file from being made.
    bool service_unreachable = !options_.use_secret_service;
    std::string service_error = "the Secret Service is not used";
    if (options_.use_secret_service) {
      SecretAnswer found = secret_service_lookup_key(options_.secret_service_timeout);
      if (found.kind == SecretAnswer::Kind::value) {
        // The Secret Service holds the key as base64 text, unlike the key file, which holds the 32
        // raw bytes.
        auto key = decode_key(found.value);
        if (!key) return Err(err("the Secret Service holds a damaged data-protection key"));
        // Written even when the key was found, so the note exists for later runs whose keyring may
        // not answer.
        note_key_in_service();
        home_ = KeyHome::secret_service;
        return Ok(*key);
      }
      if (found.kind == SecretAnswer::Kind::missing) {
        // With no key in the service, an existing key file is kept in use rather than replaced by
        // a new service key, which would leave blobs sealed under the file key unreadable.
        if (std::error_code ec; fs::exists(key_file(), ec)) return read_key_file();
        return new_key_in_service();
      }
      // Any answer that is neither a value nor "missing" is treated as the service being
      // unreachable, and its error text becomes the reason given later.
      service_unreachable = true;
      service_error = found.error;
    }
    if (std::error_code ec; fs::exists(key_file(), ec)) return read_key_file();
    // Reached only with no key file: if the note says the key went to the service, failing here is
    // the only way to avoid a second key.
    if (std::error_code ec; service_unreachable && fs::exists(note_file(), ec)) {
      return Err(err(fmt::format(
          "the data-protection key is kept in the Secret Service, which cannot be reached ({})",
          service_error)));
    }
    // No key anywhere and no sign of one in the service: a fresh key file is made, carrying the
    // reason for the forensic log.
    return new_key_file(service_error);
  }

  Bytes new_key_in_service() {
    auto key = random_bytes(kKeyBytes);
    if (!key) return Err(err("no random bytes for a new key"));
    SecretAnswer stored =
        secret_service_store_key(base64_encode(*key), options_.secret_service_timeout);
    // A failed store falls through to a key file only when there is no note.
    if (stored.kind != SecretAnswer::Kind::value) {
      // The key was put in the Secret Service before, and the service now neither shows nor
      // takes one: a locked keyring may answer like that. Never put a new key beside it.
      if (std::error_code ec; fs::exists(note_file(), ec)) {
        return Err(err(fmt::format("the data-protection key is kept in the Secret Service, which "
                                   "cannot be reached ({})",
                                   stored.error)));
      }
      return new_key_file(stored.error);
    }
    // The note is written only after the service has accepted the key.
    note_key_in_service();
    home_ = KeyHome::secret_service;
    return Ok(*key);
  }

  void note_key_in_service() {
    std::error_code ec;
    if (fs::exists(note_file(), ec)) return;
    // The note's write result is discarded; a missing note does not fail protection, it only
    // weakens the later unreachable check.
    if (util::ensure_private_dir(options_.key_dir).is_ok()) {
      (void)util::write_via_tmp(note_file(), "The data-protection key is in the Secret Service.\n");
    }
  }

  Bytes read_key_file() {
    auto bytes = util::read_file(key_file());
    if (bytes.is_err()) return Err(err(bytes.error().text));
    // The file must hold exactly 32 raw bytes, for example no trailing newline.
    if (bytes.value().size() != kKeyBytes) {
      // A damaged key file is not replaced: the files it protected would be lost for good.
      return Err(err(fmt::format("the key file {} is damaged", key_file().string())));
    }
    log_key_file_once();
    home_ = KeyHome::key_file;
    return Ok(std::move(bytes).value());
  }

  Bytes new_key_file(const std::string& why) {
    if (auto dir = util::ensure_private_dir(options_.key_dir); dir.is_err()) {
      return Err(err(dir.error().text));
    }
    auto key = random_bytes(kKeyBytes);
    if (!key) return Err(err("no random bytes for a new key"));
    if (auto written = util::write_via_tmp(key_file(), *key); written.is_err()) {
      return Err(err(written.error().text));
    }
    forensic::forensic_tagged(
        "protect", fmt::format("no Secret Service answered ({}) — the data-protection key is kept "
                               "in the private key file {} instead",
                               why, key_file().string()));
    // Marks the key file as already logged, so log_key_file_once stays quiet for the rest of the
    // process.
    logged_key_file_ = true;
    home_ = KeyHome::key_file;
    return Ok(*key);
  }

  void log_key_file_once() {
    if (logged_key_file_) return;
    logged_key_file_ = true;
    forensic::forensic_tagged("protect", fmt::format("the data-protection key is kept in the "
                                                     "private key file {}",
                                                     key_file().string()));
  }

  LinuxDataProtectionOptions options_;
  // Held while the key is first looked for (a once-only start that may wait for the keyring);
  // afterwards only to read the cached key.
  mutable std::mutex mu_;
  // Set only after a successful load and never cleared, so a loaded key stays for the life of the
  // protector.
  std::optional<std::string> key_;
  KeyHome home_ = KeyHome::none;
  bool logged_key_file_ = false;
};

}  // namespace

Bytes seal_with_key(std::string_view key, std::string_view plain) {
  // Output is header, nonce, tag, ciphertext; a 10-byte plaintext gives 5 + 12 + 16 + 10 = 43
  // bytes, with the ciphertext starting at body = 33.
  if (key.size() != kKeyBytes) return Err(err("the key is not 32 bytes"));
  auto nonce = random_bytes(kNonce);
  // A fresh random 12-byte nonce per call, so sealing the same text twice gives different blobs.
  if (!nonce) return Err(err("no random bytes for a nonce"));
  std::string out;
  out.reserve(kHeader + kNonce + kTag + plain.size());
  out.append(kMagic);
  out.push_back(static_cast<char>(kVersion));
  out.append(*nonce);
  // Zero bytes reserve the tag slot; GET_TAG overwrites them only after the whole message has been
  // encrypted.
  out.append(kTag, '\0');
  std::size_t body = out.size();
  out.resize(body + plain.size());

  CipherCtx c;
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The header goes in first as associated data (null output), so a changed magic or version byte
  // also fails authentication. GCM is a stream mode, so the ciphertext is exactly as long as the
  // plaintext and Final writes nothing; an empty plaintext skips the Update call.
  bool ok = c.ctx != nullptr &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(*nonce)) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, u8(out), kHeader) == 1 &&
            (plain.empty() ||
             EVP_EncryptUpdate(c.ctx, dst + body, &len, u8(plain), static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(c.ctx, dst + body + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, dst + kHeader + kNonce) == 1;
  if (!ok) return Err(err("AES-256-GCM encryption failed"));
  return Ok(std::move(out));
}

Bytes open_with_key(std::string_view key, std::string_view blob) {
  if (key.size() != kKeyBytes) return Err(err("the key is not 32 bytes"));
  if (blob.size() < kHeader + kNonce + kTag || blob.substr(0, 4) != kMagic) {
    return Err(err("not a protected blob"));
  }
  // Checked before any key work, so a blob of a later format is reported by version rather than as
  // a failed decryption.
  if (static_cast<unsigned char>(blob[4]) != kVersion) {
    return Err(err(fmt::format("unknown protected blob version {}",
                               static_cast<unsigned>(static_cast<unsigned char>(blob[4])))));
  }
  std::string_view nonce = blob.substr(kHeader, kNonce);
  // A mutable copy, because the SET_TAG ctrl call takes a non-const pointer.
  std::string tag(blob.substr(kHeader + kNonce, kTag));
  std::string_view cipher = blob.substr(kHeader + kNonce + kTag);
  // The ciphertext is whatever follows the tag; a blob of exactly 33 bytes decrypts to an empty
  // string.
  std::string plain(cipher.size(), '\0');

  CipherCtx c;
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  // The same header is fed as associated data, matching seal_with_key; the expected tag must be
  // set before DecryptFinal checks it.
  bool ok = c.ctx != nullptr &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(nonce)) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, u8(blob), kHeader) == 1 &&
            (cipher.empty() ||
             EVP_DecryptUpdate(c.ctx, dst, &len, u8(cipher), static_cast<int>(cipher.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1;
  if (!ok) return Err(err("AES-256-GCM decryption failed"));
  // DecryptFinal is where GCM compares tags, so a wrong key or tampered byte surfaces here,
  // separate from setup failures; the buffer filled by Update is only returned after this check
  // passes.
  if (EVP_DecryptFinal_ex(c.ctx, dst + cipher.size(), &len) != 1) {
    return Err(err("the protected blob does not authenticate (another key, or changed bytes)"));
  }
  return Ok(std::move(plain));
}

LinuxDataProtectionOptions default_data_protection_options() {
  LinuxDataProtectionOptions options;
  // use_secret_service and the 10-second timeout keep the struct's defaults.
  options.key_dir = forensic::local_app_dir() / "keys";
  return options;
}

std::unique_ptr<DataProtector> make_linux_data_protector(LinuxDataProtectionOptions options) {
  return std::make_unique<LinuxDataProtector>(std::move(options));
}

KeyHome key_home(const DataProtector& protector) {
  // Any protector not made by make_linux_data_protector reports none.
  if (const auto* own = dynamic_cast<const LinuxDataProtector*>(&protector)) return own->home();
  return KeyHome::none;
}

DataProtector& user_data_protector() {
  // A function-local static, so it is created once on first call and shared process-wide; the key
  // is not looked up until the first protect or unprotect.
  static const std::unique_ptr<DataProtector> protector =
      make_linux_data_protector(default_data_protection_options());
  return *protector;
}

}  // namespace sorvane::platform
