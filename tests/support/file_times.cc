/*
 * Converts between time_t and local calendar time and stamps files with a given time. SetWriteTime
 * turns the path into GBK and the time into a SysTime through LocalTime, then leaves the change to
 * kelpra.
 */
#include "file_times.h"

#include <mutex>
#include <string>

#include "kelpra.h"

namespace vornu_test {

std::tm LocalTime(std::time_t when) {
  // std::localtime shares one result; the lock keeps test threads apart.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const std::tm* local = std::localtime(&when);
  // A time that cannot be converted gives an all-zero tm.
  return local != nullptr ? *local : std::tm{};
}

bool SetWriteTime(const std::filesystem::path& path, std::time_t when) {
  // std::filesystem gives UTF-8 names on both platforms; kelpra takes GBK.
  const std::string utf8 = path.string();
  // Room for two bytes per UTF-8 byte and 4 more: a 10-byte name gets 24.
  std::string gbk(utf8.size() * 2 + 4, '\0');
  const int32_t length = sys_Utf8ToGbk(utf8.c_str(), gbk.data(), static_cast<int32_t>(gbk.size()));
  if (length < 0) return false;
  gbk.resize(static_cast<size_t>(length));
  const std::tm local = LocalTime(when);
  SysTime time{};
  // tm counts years from 1900 and months from 0.
  time.year = static_cast<uint16_t>(local.tm_year + 1900);
  time.month = static_cast<uint16_t>(local.tm_mon + 1);
  time.day_of_week = static_cast<uint16_t>(local.tm_wday);
  time.day = static_cast<uint16_t>(local.tm_mday);
  time.hour = static_cast<uint16_t>(local.tm_hour);
  time.minute = static_cast<uint16_t>(local.tm_min);
  time.second = static_cast<uint16_t>(local.tm_sec);
  return sys_SetFileTime(gbk.c_str(), nullptr, &time, &time) != 0;
}

std::time_t LocalAt(int year, int month, int day, int hour, int minute) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // Lets mktime work out whether daylight saving applies on that date.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

}  // namespace vornu_test
