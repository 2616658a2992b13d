/*
 * Runs the Read tool against a workspace on an SSH fixture host and compares its answers with
 * local reads of the same bytes. SetUp binds the calls to the remote root; the comparison tests
 * then shadow that binding with a plain local one inside an inner block. Test files are written
 * directly to disk, while reads go through the tool dispatch. The last two tests cover the size
 * cap, once with the size known beforehand and once without it.
 */
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/mcp_os/documents/testing/pdf_builder.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_test_support.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

using read_test::Answer;
using read_test::call;

// A workspace on the fixture host: `remote` is its root, the calls are bound
// to it through a local stub directory.
class ReadSshIntegration : public ssh_test::ConnectedSsh {
protected:
    explicit ReadSshIntegration(common::testing::SshdOptions options = {}) : ConnectedSsh(std::move(options)) {}

    void SetUp() override
    {
        ConnectedSsh::SetUp();
        binding.emplace(WorkspaceBinding{
            stub.path(), std::make_shared<const SshHost>(SshHostFields{.host = std::string(common::testing::SshdFixture::ALIAS),
                                                                       .remote_path = remote.string()})});
    }
    // Ends the binding before the members and the base fixture are destroyed, so it never outlives
    // the host it points at.
    void TearDown() override { binding.reset(); }

    process_test::TempDir stub;
    // Optional so that the scope can begin in SetUp, after the base fixture's own set-up.
    std::optional<WorkspaceBindingScope> binding;
};

TEST_F(ReadSshIntegration, RemoteReadEqualsTheLocalReadOfTheSameBytes)
{
    // Four lines, because the form feed ends one too: alpha, beta, the mark with gamma, delta. The
    // literal is split after \x0c since the d and e of "delta" are hex digits and would join the
    // escape.
    const std::string bytes = "alpha\r\nbeta\n\xef\xbb\xbfgamma\x0c" "delta\n";
    ssh_test::spit(remote / "sub dir" / "a.txt", bytes);
    const Answer over_ssh = call("Read", R"({"path":"sub dir/a.txt","offset":2,"limit":2})");
    ssh_test::spit(stub.path() / "sub dir" / "a.txt", bytes);
    {
        // Both scopes end with this block, so the calls after it go to the remote workspace again.
        // The null host is what makes the inner binding a local one.
        WorkspaceRootScope local(stub.path());
        WorkspaceBindingScope plain(WorkspaceBinding{stub.path(), nullptr});
        const Answer here = call("Read", R"({"path":"sub dir/a.txt","offset":2,"limit":2})");
        EXPECT_EQ(over_ssh.text, here.text);
    }
    // Pins the text itself, since two equal failures would also pass the comparison above.
    EXPECT_EQ(over_ssh.text, "[lines 2-3 of 4]\n2|beta\n3|\xef\xbb\xbfgamma");

    ssh_test::spit(remote / "tool.bin", std::string(100, '\0'));
    EXPECT_EQ(call("Read", R"({"path":"tool.bin"})").result.at("structuredContent").as_object().at("path"),
              "tool.bin");
    const Answer missing = call("Read", R"({"path":"nope.txt"})");
    // The message names the path on the host, not the one in the stub directory.
    EXPECT_EQ(missing.text, "file not found: " + (remote / "nope.txt").string());
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(call("Read", R"({"path":"../x"})").text, "path outside workspace: ../x");
    EXPECT_EQ(call("Read", R"({"path":".plimo/env.sh"})").text, "protected path: .plimo/env.sh");
}

TEST_F(ReadSshIntegration, PdfInTheRemoteWorkspaceReadsAsTheLocalOne)
{
    const std::string pdf = testing::make_pdf(testing::numbered_pages(12));
    ssh_test::spit(remote / "docs" / "r.pdf", pdf);
    const Answer over_ssh = call("Read", R"({"path":"docs/r.pdf","pages":"3-5"})");
    ssh_test::spit(stub.path() / "docs" / "r.pdf", pdf);
    {
        WorkspaceRootScope local(stub.path());
        WorkspaceBindingScope plain(WorkspaceBinding{stub.path(), nullptr});
        EXPECT_EQ(call("Read", R"({"path":"docs/r.pdf","pages":"3-5"})").text, over_ssh.text);
    }
    EXPECT_TRUE(over_ssh.text.starts_with("[PDF text extract (docs/r.pdf); 12 pages total; returned 3-5]\n--- page 3 ---"))
        << over_ssh.text;
}

TEST_F(ReadSshIntegration, KnownSizeAboveTheCapIsRefusedBeforeTheTransfer)
{
    const auto big = remote / "big.png";
    ssh_test::spit(big, "");
    // Growing an empty file avoids writing 30 MiB. The size, 31457280, lies above the image cap of
    // 20971520 (20 MiB).
    std::filesystem::resize_file(big, 30 * 1024 * 1024);
    const std::size_t sftp_before = sshd.client_call_count("sftp");
    EXPECT_EQ(call("Read", R"({"path":"big.png"})").text,
              "file too large: 31457280 bytes (max 20971520); use Download / Bash head");
    // An unchanged count of sftp client calls shows that the refusal came without starting a
    // transfer.
    EXPECT_EQ(sshd.client_call_count("sftp"), sftp_before);
}

// A host whose stat command fails: the size is unknown, the transfer runs
// and is stopped once it passes the cap.
class ReadSshNoStatIntegration : public ReadSshIntegration {
protected:
    static common::testing::SshdOptions with_failing_stat()
    {
        // Static because the options carry only the path, and because this runs while the base
        // class is being built, before a member of this class could exist.
        static process_test::TempDir shims;
        ssh_test::spit(shims.path() / "stat", "#!/bin/sh\nexit 1\n");
        std::filesystem::permissions(shims.path() / "stat", std::filesystem::perms::owner_all);
        return {.remote_path_prefix = shims.path()};
    }
    ReadSshNoStatIntegration() : ReadSshIntegration(with_failing_stat()) {}
};

TEST_F(ReadSshNoStatIntegration, SmallFilesReadAndHugeOnesStopAtTheCap)
{
    ssh_test::spit(remote / "small.txt", "one\ntwo\n");
    EXPECT_EQ(call("Read", R"({"path":"small.txt"})").text, "1|one\n2|two");
    // With stat failing for every path, a missing file must still be told apart from one whose
    // size is merely unknown.
    EXPECT_EQ(call("Read", R"({"path":"gone.txt"})").text, "file not found: " + (remote / "gone.txt").string());

    const auto huge = remote / "huge.log";
    ssh_test::spit(huge, "");
    std::filesystem::resize_file(huge, 100 * 1000 * 1000);
    const Answer a = call("Read", R"({"path":"huge.log"})");
    EXPECT_TRUE(a.is_error);
    // Only the two ends are compared. The number between them is left open, since a transfer
    // stopped part-way need not know the full 100000000 bytes.
    EXPECT_TRUE(a.text.starts_with("file too large: ")) << a.text;
    EXPECT_TRUE(a.text.ends_with(" bytes (max 67108864); use Download / Bash head")) << a.text;
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
