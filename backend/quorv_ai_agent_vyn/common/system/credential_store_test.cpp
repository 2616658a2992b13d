/*
 * Drives the libsecret-backed store against the fixture's Secret Service and, in one test, with no
 * session bus. Writes made through the store are checked through the fixture's own lookup by
 * attributes, so a wrong key cannot hide behind a matching read. Two tests depend on process
 * state, namely whether libsecret is mapped and whether a bus was started, and so on what ran
 * earlier in the same process.
 */
#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/secret_service_fixture.hpp"

namespace va = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;

namespace {

// A library opened at run time appears by file name in the process's memory map, so searching that
// text shows whether it has been loaded.
bool libsecret_mapped()
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libsecret-1.so") != std::string::npos;
}

TEST(SecretServiceStoreIntegration, OneEntryPerOwnerFileThroughItsWholeLife)
{
    auto& service = vt::SecretServiceFixture::shared();
    auto store = va::secret_service_store();
    const std::filesystem::path a = "/tmp/plimo-store-a/oidc.json";
    const std::filesystem::path b = "/tmp/plimo-store-b/oidc.json";

    EXPECT_EQ(store->read(a), std::nullopt);
    store->write(a, "first secret");
    EXPECT_EQ(store->read(a), "first secret");
    EXPECT_EQ(store->read(b), std::nullopt) << "another state directory has its own entry";
    // The entry is the desktop's own: other tools find it by its attributes.
    EXPECT_EQ(service.lookup({{"application", "plimo"}, {"path", a.string()}}), "first secret");

    // Same owner, so the same attributes: the write replaces the secret instead of adding a second
    // entry, and the single remove below leaves nothing to find.
    store->write(a, "second secret");
    EXPECT_EQ(store->read(a), "second secret");
    store->remove(a);
    EXPECT_EQ(store->read(a), std::nullopt);
    EXPECT_EQ(service.lookup({{"application", "plimo"}, {"path", a.string()}}), std::nullopt);
    EXPECT_NO_THROW(store->remove(a)) << "deleting a missing entry succeeds";
}

TEST(SecretServiceStoreIntegration, RelativeOwnersAreKeyedByTheirAbsolutePath)
{
    auto& service = vt::SecretServiceFixture::shared();
    auto store = va::secret_service_store();
    // The relative path is resolved against the current directory, so the absolute form below
    // names the same entry; removing by one form must hide it from the other.
    store->write("relative/oidc.json", "kept");
    const auto absolute = (std::filesystem::current_path() / "relative/oidc.json").string();
    EXPECT_EQ(service.lookup({{"application", "plimo"}, {"path", absolute}}), "kept");
    store->remove(absolute);
    EXPECT_EQ(store->read("relative/oidc.json"), std::nullopt);
}

// Each test runs in a process of its own: nothing has used the store before.
TEST(SecretServiceStoreIntegration, TheLibraryIsLoadedOnFirstUseOnly)
{
    // Creating the store must not load the library; the first read below does.
    auto store = va::secret_service_store();
    EXPECT_FALSE(libsecret_mapped()) << "a program that never uses the store does not load libsecret";
    (void)vt::SecretServiceFixture::shared();
    EXPECT_EQ(store->read("/tmp/plimo-store-lazy/oidc.json"), std::nullopt);
    EXPECT_TRUE(libsecret_mapped());
}

TEST(SecretServiceStoreNoBusIntegration, EveryCallFailsWithAClearError)
{
    if (vt::SecretServiceFixture::started())
        GTEST_SKIP() << "this process already uses a session bus";
    // Stays in scope to the end of the test, so every call below runs without a bus.
    vt::NoSessionBus no_bus;
    auto store = va::secret_service_store();
    const std::filesystem::path owner = "/tmp/plimo-no-bus/oidc.json";
    EXPECT_THROW((void)store->read(owner), va::CredentialStoreError);
    EXPECT_THROW(store->write(owner, "never stored"), va::CredentialStoreError);
    EXPECT_THROW(store->remove(owner), va::CredentialStoreError);
    try {
        // A second failing write, this time to inspect the text: it must name the operation but
        // not contain the secret, which here is "never stored".
        store->write(owner, "never stored");
    } catch (const va::CredentialStoreError& e) {
        EXPECT_EQ(std::string(e.what()).find("never stored"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("credential store write failed: "), std::string::npos) << e.what();
    }
}

} // namespace
