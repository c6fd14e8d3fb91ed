// Stable storage before an answer: what a change waits for before kovad says 200.
//
// A file's bytes are flushed before the rename that makes it visible (a name
// must never stand for bytes a power cut can take back); the folders whose
// entries a request changed are remembered on the request's thread and
// flushed once each, together, just before its answer. Reads flush nothing.
#pragma once

namespace service {

// On unless kovad was started with --no-sync (benchmarks only).
void SetSyncing(bool on);
bool Syncing();

// Flushes fd's bytes and length to stable storage; 0 or errno.
int SyncData(int fd);

// Starts writing fd's bytes out without waiting: files flushed one after the
// other then reach the disk together, in one journal commit rather than one each.
void StartWriteback(int fd);

// The entries of folder dir_fd changed (a rename, a new folder, a delete):
// FlushFolders flushes it before this thread answers the request.
void SyncFolderLater(int dir_fd);

// Flushes the folders remembered on this thread, each once, and forgets
// them; 0 or the first errno.
int FlushFolders();

}  // namespace service
