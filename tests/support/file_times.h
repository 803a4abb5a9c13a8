// Local time and file times for tests, the same on every platform: file
// times go through the platform layer, which never follows a link.
#ifndef VORNU_TESTS_SUPPORT_FILE_TIMES_H_
#define VORNU_TESTS_SUPPORT_FILE_TIMES_H_

#include <ctime>
#include <filesystem>

namespace vornu_test {

// The local calendar time of when.
std::tm LocalTime(std::time_t when);

// A local date and time as a time_t.
std::time_t LocalAt(int year, int month, int day, int hour, int minute);

// Sets the access and modification times of path (a link itself, never its
// target) to when, to the second. False on failure.
bool SetWriteTime(const std::filesystem::path& path, std::time_t when);

}  // namespace vornu_test

#endif  // VORNU_TESTS_SUPPORT_FILE_TIMES_H_
