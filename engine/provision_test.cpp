#include "engine/provision.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "tests/support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

class CoreExe : public ::testing::Test {
protected:
    void SetUp() override {
        // Not made yet: some tests check that nothing gets made.
        root_ = scratch_ / "root";
        folder_ = root_ / "data" / "core";
        payload_ = std::string(4096, '\0');
        for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 7 + 3);
    }

    static std::string contents(const fs::path& p) { return test::readFile(p); }
    static void write(const fs::path& p, std::string_view bytes) { test::writeFile(p, bytes); }
    fs::path engine() const { return folder_ / kEngineFileName; }
    fs::path temp() const { return fs::path(engine()) += ".new"; }

    test::TempDir scratch_{"core"};
    fs::path root_, folder_;
    std::string payload_;
};

TEST_F(CoreExe, RefusesABuildWithoutEngine) {
    auto r = coreExeWith(std::string(1023, 'x'), folder_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNoEngine);
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_TRUE(coreExeWith(std::string(1024, 'x'), folder_).has_value());
}

TEST_F(CoreExe, FirstStartCreatesTheFolderAndWritesThroughTheTemporaryFile) {
    auto r = coreExeWith(payload_, folder_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, engine());
    EXPECT_EQ(contents(engine()), payload_);
    EXPECT_FALSE(fs::exists(temp()));
#ifndef _WIN32
    // The user's alone, file and folder (an existing folder is tightened too).
    EXPECT_EQ(fs::status(engine()).permissions() & fs::perms::mask, fs::perms(0700));
    EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::mask, fs::perms(0700));
#endif
}

TEST_F(CoreExe, UnchangedFileIsNotWrittenAgain) {
    ASSERT_TRUE(coreExeWith(payload_, folder_).has_value());
    // Whole seconds: file systems keep coarser times than the clock (100 ns on Windows).
    const auto stamp = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(240));
    fs::last_write_time(engine(), stamp);
    auto r = coreExeWith(payload_, folder_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(fs::last_write_time(engine()), stamp);
}

TEST_F(CoreExe, DifferingFileIsReplaced) {
    std::string flipped = payload_;
    flipped[2000] ^= 1;
    const std::string variants[] = {flipped, payload_.substr(0, 4095), payload_ + "x", ""};
    for (const auto& old : variants) {
        fs::create_directories(folder_);
        write(engine(), old);
        write(temp(), "left over by a failed start");
        auto r = coreExeWith(payload_, folder_);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(contents(engine()), payload_);
        EXPECT_FALSE(fs::exists(temp()));
    }
}

TEST_F(CoreExe, ReportsWhatTheSystemSaid) {
    // The folder cannot be created where a file stands.
    fs::create_directories(root_);
    write(root_ / "data", "a file");
    auto r = coreExeWith(payload_, folder_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("mkdir ")) << r.error();

    // A non-empty folder in the engine's place can be neither deleted nor replaced.
    fs::remove(root_ / "data");
    fs::create_directories(engine() / "busy");
    r = coreExeWith(payload_, folder_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("rename ")) << r.error();
    EXPECT_TRUE(fs::exists(temp()));

    // The temporary file cannot be opened where a folder stands: the system says why.
    fs::remove_all(engine());
    fs::remove(temp());
    fs::create_directories(temp() / "busy");
    r = coreExeWith(payload_, folder_);
    ASSERT_FALSE(r.has_value());
    const std::string opening = "open " + temp().string() + ": ";
    EXPECT_TRUE(r.error().starts_with(opening)) << r.error();
    EXPECT_GT(r.error().size(), opening.size()) << r.error();
#ifndef _WIN32
    EXPECT_EQ(r.error(), opening + std::strerror(EISDIR));
    // A device that takes no bytes: the failed write names its own cause.
    fs::remove_all(temp());
    fs::create_symlink("/dev/full", temp());
    r = coreExeWith(payload_, folder_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "write " + temp().string() + ": " + std::strerror(ENOSPC));
#endif
}

}  // namespace
}  // namespace velkora
