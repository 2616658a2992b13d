#include "quorv_ai_agent_vyn/auth/credential_store.hpp"

#include <mutex>

#include <libsecret/secret.h>

namespace quorv_ai_agent_vyn::auth {

namespace {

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
    GError* error = nullptr;
    ~GErrorPtr()
    {
        if (error != nullptr)
            g_error_free(error);
    }
    std::string message() const { return error != nullptr && error->message != nullptr ? error->message : "unknown error"; }
};

// The attribute table of one owner; the strings live as long as `path`.
struct Attributes {
    explicit Attributes(const std::string& path) : table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(table, const_cast<char*>("application"), const_cast<char*>("plimo"));
        g_hash_table_insert(table, const_cast<char*>("path"), const_cast<char*>(path.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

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
        const std::string path = owner_key(owner);
        Attributes attributes(path);
        GErrorPtr error;
        std::lock_guard lock(mutex_);
        gchar* secret = secret_password_lookupv_sync(&schema(), attributes.table, nullptr, &error.error);
        if (error.error != nullptr)
            throw CredentialStoreError("credential store read failed: " + error.message());
        if (secret == nullptr)
            return std::nullopt;
        std::string value(secret);
        // Wipes the store's copy before freeing it.
        secret_password_free(secret);
        return value;
    }

    void write(const std::filesystem::path& owner, std::string_view secret) override
    {
        const std::string path = owner_key(owner);
        const std::string text(secret);
        const std::string label = "Plimo sign-in (" + path + ")";
        Attributes attributes(path);
        GErrorPtr error;
        std::lock_guard lock(mutex_);
        gboolean ok = secret_password_storev_sync(&schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), text.c_str(), nullptr, &error.error);
        if (!ok || error.error != nullptr)
            throw CredentialStoreError("credential store write failed: " + error.message());
    }

    void remove(const std::filesystem::path& owner) override
    {
        const std::string path = owner_key(owner);
        Attributes attributes(path);
        GErrorPtr error;
        std::lock_guard lock(mutex_);
        // False without an error means nothing matched: already gone.
        secret_password_clearv_sync(&schema(), attributes.table, nullptr, &error.error);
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

} // namespace quorv_ai_agent_vyn::auth
