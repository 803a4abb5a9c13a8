/*
 * Vets a rules path from one lstat, returning the first objection found, or an empty string for
 * none.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "rules_dir.h"

namespace vornu::cli {

std::string RulesPathUntrusted(const std::filesystem::path& path) {
  struct stat info {};
  // Unlike stat, lstat describes a link itself, so the next test can see it.
  if (lstat(path.c_str(), &info) != 0) return path.string() + ": cannot be read";
  if (S_ISLNK(info.st_mode)) return path.string() + " is a symbolic link";
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return path.string() + " belongs to another user";
  }
  // Mode 0644 passes; 0664 is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path.string() + " may be written by its group or others";
  }
  return "";
}

}  // namespace vornu::cli
