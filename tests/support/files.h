// Whole files in and out for the tests, through plain POSIX calls, so a test
// reads and crafts files independently of the layers it checks. Nothing here
// depends on GoogleTest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// The bytes of a file; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
Bytes ReadBytes(const std::filesystem::path& path);
// The bytes of a file, or nullopt when it cannot be opened (missing above
// all), for tests that tell an empty file from none.
std::optional<std::string> ReadIfPresent(const std::filesystem::path& path);

// Creates the file or replaces its contents (a new file gets mode 0666 less
// the umask). True when every byte was written.
bool WriteText(const std::filesystem::path& path, std::string_view contents);
bool WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> contents);

// `size` bytes of a file from `offset`, fewer where the file ends first;
// empty when it cannot be read.
Bytes ReadAt(const std::filesystem::path& path, uint64_t offset, size_t size);
// Overwrites bytes of an existing file at `offset` (the byte poker for
// crafted damaged files); bytes beyond its end extend it. True when every
// byte was written.
bool WriteAt(const std::filesystem::path& path, uint64_t offset, std::span<const uint8_t> bytes);

// True when something of that name exists, a dangling symbolic link
// included (lstat).
bool Exists(const std::filesystem::path& path);

// Everything left to read on a descriptor, up to its end.
std::string ReadAll(int fd);

// Sets or clears the immutable flag (chattr +i) of a file or directory, which
// refuses every change even to root, for whom permission bits refuse
// nothing; false when the file system does not offer it.
bool SetImmutable(const std::filesystem::path& path, bool on);

}  // namespace testsupport
