// Durable atomic replacement of a small file, for every writer whose file
// must survive a crash whole (the client's drift file, the lab's results):
// a new file of its own beside the target, created exclusively (so never
// through a planted symlink), written, synced, renamed over the target, and
// the folder synced. A crash leaves the old file or the new, never a mix.
#pragma once

#include <sys/types.h>

#include <string>

// Replaces `path` with `text`, the new file given `mode` less the umask. 0, or the errno of
// the step that failed; on failure the temporary file is gone and `path` is
// as it was.
[[nodiscard]] int AFile_Replace(const std::string &path, const std::string &text,
                                mode_t mode = 0644);
// Whether AFile_Replace can work at `path`: its folder takes a new file and
// `path` is no folder. 0, or the errno that says why not. Leaves nothing.
[[nodiscard]] int AFile_CheckReplaceable(const std::string &path);
