/*
 * Stands in for an outside command runner. run() records each program with its arguments, then
 * matches the program name and a flag among the arguments against five commands in turn. A failure
 * set by failWith() wins over the command's own logic. The scheduled task's existence is the task_
 * flag: /Query reads it, /Delete clears it, -InstallTask sets it. -Setup writes store-agent.json
 * into the data directory. Output goes through toCP866, and an unmatched program gets an error in
 * failure.
 */
#include "fakes/fake_update_agent.h"

#include <algorithm>
#include <fstream>

namespace fakes {

namespace {

bool has(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

std::string after(const std::vector<std::string>& args, const std::string& a) {
  auto it = std::find(args.begin(), args.end(), a);
  // Empty when the flag is absent or is the last argument.
  return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

}  // namespace

std::string FakeUpdateAgent::toCP866(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // Every byte from 0x80 up is taken as the lead of a two-byte sequence. The lead's low five
    // bits and the next byte's low six bits form the code point, so D0 90 gives 0x410.
    unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    i += 2;
    // Follows the code page 866 layout: 0x410–0x43F map to 0x80–0xAF, 0x440–0x44F to 0xE0–0xEF,
    // 0x401/0x451 to 0xF0/0xF1. Any other character becomes '?'.
    if (cp >= 0x410 && cp <= 0x43F) out += static_cast<char>(0x80 + (cp - 0x410));
    else if (cp >= 0x440 && cp <= 0x44F) out += static_cast<char>(0xE0 + (cp - 0x440));
    else if (cp == 0x401) out += static_cast<char>(0xF0);
    else if (cp == 0x451) out += static_cast<char>(0xF1);
    else out += '?';
  }
  return out;
}

FakeUpdateAgent::Answer FakeUpdateAgent::run(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard l(mu_);
  std::vector<std::string> call{program};
  call.insert(call.end(), args.begin(), args.end());
  calls_.push_back(call);
  auto failed = [&](const std::string& kind) -> const std::string* {
    auto it = fail_.find(kind);
    return it == fail_.end() ? nullptr : &it->second;
  };
  // A refusal puts the encoded error in err and a non-empty failure, with nothing on out.
  auto refuse = [](const std::string& err) { return Answer{"", toCP866(err), "exit status 1"}; };
  if (program == "schtasks.exe" && has(args, "/Query")) {
    if (auto e = failed("query")) return refuse(*e);
    if (!task_) return refuse("ОШИБКА: Система не может найти указанный файл.\r\n");
    return Answer{toCP866("Имя задачи: \\ZENK-POS-AutoUpdate  Готово\r\n"), "", ""};
  }
  if (program == "schtasks.exe" && has(args, "/Delete")) {
    if (auto e = failed("delete")) return refuse(*e);
    if (!task_) return refuse("ОШИБКА: Не удается найти указанный файл.\r\n");
    task_ = false;
    return Answer{toCP866("УСПЕХ: задача удалена.\r\n"), "", ""};
  }
  if (program == "powershell.exe" && has(args, "-Setup")) {
    if (auto e = failed("setup")) return refuse(*e);
    // Each setup overwrites the file with the -Url value, or "" when the flag has no value.
    std::ofstream(data_ + "/store-agent.json") << "{\"url\":\"" << after(args, "-Url") << "\"}";
    return Answer{"ok\r\n", "", ""};
  }
  if (program == "powershell.exe" && has(args, "-InstallTask")) {
    if (auto e = failed("task")) return refuse(*e);
    task_ = true;
    return Answer{"task\r\n", "", ""};
  }
  if (program == "powershell.exe" && has(args, "-Command")) {
    if (auto e = failed("start")) return refuse(*e);
    return Answer{"pid=4242\r\n", "", ""};
  }
  // An unmatched program reads to the caller like a missing executable.
  return Answer{"", "", "exec: \"" + program + "\": executable file not found in $PATH"};
}

std::vector<std::vector<std::string>> FakeUpdateAgent::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

bool FakeUpdateAgent::taskInstalled() const {
  std::lock_guard l(mu_);
  return task_;
}

void FakeUpdateAgent::setTask(bool installed) {
  std::lock_guard l(mu_);
  task_ = installed;
}

void FakeUpdateAgent::failWith(const std::string& kind, const std::string& err) {
  std::lock_guard l(mu_);
  fail_[kind] = err;
}

void FakeUpdateAgent::clearFailures() {
  std::lock_guard l(mu_);
  fail_.clear();
}

}  // namespace fakes
