#pragma once
// Files of the shop's data (the store with the staff's password hashes, its
// copies, the token files) are this account's alone: folders made for them
// are 0700 and files made for them 0600, whatever the umask.
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Makes the folder and its missing parents, each folder made here with mode
// 0700; folders that exist keep their mode.
std::error_code makePrivateDirs(const std::string& path);

// Makes the file, empty, with mode 0600 when it does not exist; an existing
// file is left as it is.
std::error_code createPrivateFile(const std::string& path);

// Published files (pictures under the uploads folder) are not private: the
// folder and its missing parents made with `mode` (0755) and the file written
// whole with `mode` (0644), both less the umask, as the web server's files
// are. Failures are given back, never thrown.
std::error_code makeDirs(const std::string& path, unsigned mode);
std::error_code writeFile(const std::string& path, std::string_view data, unsigned mode);

// A private file replaced whole: written to a 0600 file beside it, flushed,
// then renamed over the old one (a reader sees the old file or the new one).
std::error_code writePrivateFile(const std::string& path, std::string_view data);

}  // namespace platform
