#pragma once
// The data directory holds conversations, keys and logs: only its owner may read them.
// Directories are 0700, files 0600, whatever the process's umask.
#include <string>

namespace zv::files {

// Creates `dir` and its missing parents; the directories made here are 0700. An
// existing `dir` is tightened to 0700 only when `tightenExisting` says it is ours.
// Throws std::filesystem::filesystem_error when `dir` cannot be made.
void makePrivateDir(const std::string& dir, bool tightenExisting = false);

// Creates `path` empty with mode 0600 when it is missing, so that a writer that keeps
// an existing file's mode (SQLite and its journal files, an ofstream) keeps it
// private; an existing file is set to 0600. False when neither could be done.
bool makePrivateFile(const std::string& path);

// Why nothing can be written in the existing directory `dir` (the system's words), or
// an empty text when a file can be created there. Tries for real: permission bits
// alone say nothing for root or on a file system mounted read-only.
std::string writeProblem(const std::string& dir);

// What the user is told when the data directory cannot be written.
std::string unwritableDirMessage(const std::string& dir, const std::string& reason);

}  // namespace zv::files
