#pragma once

#include <QString>

#include <optional>

namespace quelvar {

// The application's few secrets, one private file per account under the
// support folder's "credentials" folder: the gateway API key, the companion
// pairing secret and the companion device list. Each file holds exactly the
// UTF-8 bytes of its text, mode 0600, in a folder of mode 0700 owned by the
// user. The API key is cached in memory once read or saved. Every operation
// may be called from any thread.
class Keychain {
public:
    static constexpr const char *apiKeyAccount = "quelvar-api-key";
    static constexpr const char *pairingSecretAccount = "quelvar-companion-pairing-secret";
    static constexpr const char *companionDevicesAccount = "quelvar-companion-devices";

    // The store folder; asking does not create it. Empty when the support
    // folder has no location.
    static QString directory();
    // The account's file: the sanitised account name followed by ".secret".
    // Letters, marks and digits of any script and "-", "_", "." stay; every
    // other character becomes "_".
    static QString url(const QString &account);

    // Writes the account's file atomically with mode 0600. False, with the
    // diagnostics line "failed to persist local credential", when the folder
    // cannot be made private to the user or the file cannot be written.
    static bool saveValue(const QString &value, const QString &account);
    // The stored text exactly as saved; nothing when the file is missing,
    // unreadable or not valid UTF-8.
    static std::optional<QString> readValue(const QString &account);

    // The API key: saved through to its file and cached.
    static bool save(const QString &key);
    // The cached key, else the file's text (then cached, even when empty).
    static std::optional<QString> read();
    // Whether a non-empty key file exists. Does not read the cache.
    static bool exists();
    // Removes the key file and empties the cache. False, keeping the cache,
    // when the file exists and cannot be removed.
    static bool remove();

    // Empties the cache without touching the file (tests).
    static void resetCacheForTesting();
};

} // namespace quelvar
