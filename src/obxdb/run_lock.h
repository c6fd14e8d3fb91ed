// One run per folder: the list file a tree upload or download keeps open is locked for the
// whole run (flock, so the kernel lets go when the process dies, kill -9 included).
#pragma once

#include <string>
#include <sys/types.h>

namespace obxdb {

// Locks the list file just opened as fd from list_path (read-write, created when missing).
// When the run that held it removed the file before the lock was taken, the file at
// list_path now is opened and locked instead, and fd changes. When another run holds it,
// prints "Error: <folder> is in use by another obxtool run (pid N)" and ends the process
// with status 1 before anything is changed.
void holdListFileOrExit(int& fd, const std::string& list_path, const std::string& folder);

// True when some process holds a lock on the file at path (false when there is none).
bool isListFileHeld(const std::string& path);

// The process holding a flock on the file of device dev and inode ino, from the text of
// /proc/locks; 0 when none is listed.
pid_t flockHolderIn(const std::string& proc_locks, dev_t dev, ino_t ino);

}  // namespace obxdb
