#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/memory.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// The engine payload is read-only data in the program's file; a private read-only mapping
// of a file stands for it here. Once read it is resident; dropped, it is not, and reads the same.
TEST(Memory, ReadOnlyPagesLeaveResidentMemoryAndReadTheSameAfterwards) {
    velkora::test::TempDir dir;
    const std::size_t size = 16u << 20;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
    auto file = dir.path() / "payload.bin";
    ASSERT_TRUE(velkora::test::writeFile(file, bytes));
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    const auto* data = static_cast<const char*>(map);

    long before = residentBytes();
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; i += 512) sum += static_cast<unsigned char>(data[i]);
    long read = residentBytes();
    EXPECT_GT(read - before, static_cast<long>(size) * 9 / 10);

    // Not page-aligned at either end: the partial pages stay, everything between goes.
    velkora::platform::dropReadOnlyPages(data + 100, size - 200);
    long dropped = residentBytes();
    EXPECT_LT(dropped - before, static_cast<long>(size) / 10);

    EXPECT_EQ(std::string(data, size), bytes);
    EXPECT_NE(sum, 0u);
    ::munmap(map, size);
}

}  // namespace
