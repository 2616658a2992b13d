#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"

#include <mutex>

#include <libsecret/secret.h>

#include "quorv_ai_agent_vyn/common/system/shared_library.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

// libsecret, and through it GLib, GIO and a dozen more libraries, is loaded
// on the first use of the store rather than linked (common::SharedLibrary):
// only a sign-in needs them.
struct Libsecret {
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_hash_table_new) hash_table_new = nullptr;
    decltype(&::g_hash_table_insert) hash_table_insert = nullptr;
    decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&::g_str_hash) str_hash = nullptr;
    decltype(&::g_str_equal) str_equal = nullptr;
    decltype(&::secret_password_lookupv_sync) lookup = nullptr;
    decltype(&::secret_password_storev_sync) store = nullptr;
    decltype(&::secret_password_clearv_sync) clear = nullptr;
    decltype(&::secret_password_free) free = nullptr;
    std::string failure; // why the library is unusable; empty when loaded
};

// Loaded once and kept for the life of the process.
const Libsecret& libsecret()
{
    static const Libsecret lib = [] {
        Libsecret l;
        static common::SharedLibrary so("libsecret-1.so.0");
        // GLib's symbols are found through libsecret's own dependencies.
        so.resolve("g_error_free", l.error_free);
        so.resolve("g_hash_table_new", l.hash_table_new);
        so.resolve("g_hash_table_insert", l.hash_table_insert);
        so.resolve("g_hash_table_unref", l.hash_table_unref);
        so.resolve("g_str_hash", l.str_hash);
        so.resolve("g_str_equal", l.str_equal);
        so.resolve("secret_password_lookupv_sync", l.lookup);
        so.resolve("secret_password_storev_sync", l.store);
        so.resolve("secret_password_clearv_sync", l.clear);
        so.resolve("secret_password_free", l.free);
        l.failure = so.failure();
        return l;
    }();
    return lib;
}

// The library, or CredentialStoreError naming `operation` when it is missing.
const Libsecret& usable_libsecret(const char* operation)
{
    const Libsecret& lib = libsecret();
    if (!lib.failure.empty())
        throw CredentialStoreError(std::string("credential store ") + operation + " failed: " + lib.failure);
    return lib;
}

const SecretSchema& schema()
{
    // Entries are matched on both attributes; the schema name keeps them
    // apart from other applications' entries that use the same names.
    static const SecretSchema s = {
        "app.plimo.SignIn",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"path", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return s;
}

struct GErrorPtr {
    const Libsecret& lib;
    GError* error = nullptr;
    ~GErrorPtr()
    {
        if (error != nullptr)
            lib.error_free(error);
    }
    std::string message() const { return error != nullptr && error->message != nullptr ? error->message : "unknown error"; }
};

// The attribute table of one owner; the strings live as long as `path`.
struct Attributes {
    Attributes(const Libsecret& lib, const std::string& path)
        : lib(lib), table(lib.hash_table_new(lib.str_hash, lib.str_equal))
    {
        lib.hash_table_insert(table, const_cast<char*>("application"), const_cast<char*>("plimo"));
        lib.hash_table_insert(table, const_cast<char*>("path"), const_cast<char*>(path.c_str()));
    }
    ~Attributes() { lib.hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    const Libsecret& lib;
    GHashTable* table;
};

std::string owner_key(const std::filesystem::path& owner)
{
    return std::filesystem::absolute(owner).lexically_normal().string();
}

class SecretServiceStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::filesystem::path& owner) override
    {
        const Libsecret& lib = usable_libsecret("read");
        const std::string path = owner_key(owner);
        Attributes attributes(lib, path);
        GErrorPtr error{lib};
        std::lock_guard lock(mutex_);
        gchar* secret = lib.lookup(&schema(), attributes.table, nullptr, &error.error);
        if (error.error != nullptr)
            throw CredentialStoreError("credential store read failed: " + error.message());
        if (secret == nullptr)
            return std::nullopt;
        std::string value(secret);
        // Wipes the store's copy before freeing it.
        lib.free(secret);
        return value;
    }

    void write(const std::filesystem::path& owner, std::string_view secret) override
    {
        const Libsecret& lib = usable_libsecret("write");
        const std::string path = owner_key(owner);
        const std::string text(secret);
        const std::string label = "Plimo sign-in (" + path + ")";
        Attributes attributes(lib, path);
        GErrorPtr error{lib};
        std::lock_guard lock(mutex_);
        gboolean ok = lib.store(&schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                nullptr, &error.error);
        if (!ok || error.error != nullptr)
            throw CredentialStoreError("credential store write failed: " + error.message());
    }

    void remove(const std::filesystem::path& owner) override
    {
        const Libsecret& lib = usable_libsecret("delete");
        const std::string path = owner_key(owner);
        Attributes attributes(lib, path);
        GErrorPtr error{lib};
        std::lock_guard lock(mutex_);
        // False without an error means nothing matched: already gone.
        lib.clear(&schema(), attributes.table, nullptr, &error.error);
        if (error.error != nullptr)
            throw CredentialStoreError("credential store delete failed: " + error.message());
    }

private:
    // One libsecret call at a time: each runs its own main-loop iteration
    // over the shared session bus connection.
    std::mutex mutex_;
};

} // namespace

std::shared_ptr<CredentialStore> secret_service_store()
{
    return std::make_shared<SecretServiceStore>();
}

} // namespace quorv_ai_agent_vyn::common
