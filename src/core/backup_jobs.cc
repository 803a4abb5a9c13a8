// On-demand backup and restore: the two start operations check their paths,
// claim the worker slot and hand a job to BackupJobThread.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "archive.h"
#include "manager.h"
#include "messages.h"
#include "path_trust.h"
#include "report_msg.h"

namespace vornu {

namespace {

struct BackupJob {
  int32_t mode;  // 1 = backup, 0 = restore
  CFileManage* manager;
  std::string archive_path;
  std::string dir_path;  // the source (backup) or the target directory (restore)
};

uint32_t BackupJobThread(void* argument) {
  const std::unique_ptr<BackupJob> job(static_cast<BackupJob*>(argument));
  CFileManage& manager = *job->manager;
  manager.items_unnamed_ = false;
  int32_t mismatches = 0;
  bool whole = true;
  if (job->mode == 1) {
    // No archive, or one that could not be written whole, is no success.
    whole = BackupFiles(manager, job->dir_path.c_str(), job->archive_path.c_str());
  } else {
    mismatches = RestoreFiles(manager, job->archive_path.c_str(), job->dir_path.c_str());
  }
  // After a stop request the stopper reports and closes the handle.
  manager.FinishWorker([&manager, &job, mismatches, whole] {
    const msg::Word& word = job->mode == 1 ? msg::kWordBackup : msg::kWordRestore;
    if (mismatches > 0) {
      ReportMsg(&manager, msg::kRestoreDoneMismatch, mismatches);
    } else if (manager.items_unnamed_ || !whole) {
      ReportMsg(&manager, msg::kJobIncomplete, word);
    } else {
      ReportMsg(&manager, msg::kJobDone, word);
    }
  });
  return 0;
}

bool Missing(const char* path) { return path == nullptr || *path == '\0'; }

// path, or the nearest of its parents that exists.
std::string NearestExisting(const char* path) {
  std::string at(path);
  while (is_file_exist(at.c_str()) == 0) {
    std::string parent(at.size() + 2, '\0');
    if (token_full_path(at.c_str(), parent.data(), static_cast<int32_t>(parent.size()), 0) != 0) {
      break;
    }
    parent.resize(std::char_traits<char>::length(parent.c_str()));
    if (parent.empty() || parent == at) break;
    at = std::move(parent);
  }
  return at;
}

int32_t StartJob(CFileManage& manager, int32_t mode, const char* archive, const char* dir) {
  std::unique_ptr<BackupJob> job(new (std::nothrow) BackupJob{mode, &manager, {}, {}});
  if (job == nullptr) return VORNU_FAIL;
  try {
    job->archive_path = archive;
    job->dir_path = dir;
  } catch (const std::bad_alloc&) {
    return VORNU_FAIL;
  }
  if (!manager.ClaimWorker()) return VORNU_BUSY;
  if (!manager.LaunchWorker(&BackupJobThread, job.get())) return VORNU_FAIL;
  job.release();  // now owned by the thread
  return VORNU_OK;
}

}  // namespace

int32_t CFileManage::StartBackupJob(const char* source, const char* archive) {
  if (Running()) return VORNU_BUSY;
  if (Missing(archive) || Missing(source)) return VORNU_FAIL;
  if (is_file_exist(source) == 0) return VORNU_FAIL;
  // The directory that holds the source; it exists whenever the source does.
  std::string holder(std::char_traits<char>::length(source) + 2, '\0');
  if (token_full_path(source, holder.data(), static_cast<int32_t>(holder.size()), 0) != 0 ||
      create_path(holder.c_str()) != 0) {
    return VORNU_FAIL;
  }
  std::string archive_dir(std::char_traits<char>::length(archive) + 2, '\0');
  if (token_full_path(archive, archive_dir.data(), static_cast<int32_t>(archive_dir.size()), 0) ==
          0 &&
      !PathTrusted(*this, archive_dir.c_str(), true, "CFileManage::StartBackupJob")) {
    return VORNU_FAIL;
  }
  if (!PathTrusted(*this, holder.c_str(), true, "CFileManage::StartBackupJob")) return VORNU_FAIL;
  return StartJob(*this, 1, archive, source);
}

int32_t CFileManage::StartRestoreJob(const char* archive, const char* target_dir) {
  if (Running()) return VORNU_BUSY;
  if (Missing(archive) || Missing(target_dir)) return VORNU_FAIL;
  if (is_file_exist(archive) == 0) return VORNU_FAIL;
  // Judged before any missing part of it is made.
  if (!PathTrusted(*this, NearestExisting(target_dir).c_str(), true,
                   "CFileManage::StartRestoreJob") ||
      (is_file_exist(target_dir) == 0 && create_path(target_dir) != 0)) {
    return VORNU_FAIL;
  }
  return StartJob(*this, 0, archive, target_dir);
}

}  // namespace vornu
