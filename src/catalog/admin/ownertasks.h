#pragma once
// The owner's task list of a branch: one-off ("current") tasks that stay
// open until marked done, and standing "evening" tasks marked once per local
// day; the list, the history, the marks, seen and printed reports, the
// voice interval, the WhatsApp notice of a new task and the day digest.
#include <string>
#include <vector>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// Today's date in the machine's local time zone, "YYYY-MM-DD".
std::string ownerTaskDay();

// The kind and text of a task from a body's values; message is the refusal
// ("" when accepted). The kind defaults to "current"; the text is trimmed
// and cut to 500 code points.
struct TaskFields {
  std::string kind, text, message;
};
TaskFields ownerTaskFields(const json::Value& kind, const json::Value& text);

// The voice interval of the branch in minutes (15 when not set).
int64_t ownerTasksVoiceMinutes(Products& p, const platform::Context& ctx, const std::string& branch);

// Sends the notice of a new task to the branch's WhatsApp work group
// ("kazpost.wa_group") through the service's sender; nothing without a
// sender or a group; a failed send is only logged. 30 s in all.
void ownerTaskToGroup(Products& p, const std::string& branch, const std::string& kind, const std::string& text,
                      const std::string& actor);

// One row of the day digest.
struct DigestRow {
  std::string kind, text, doneBy, markBy;
  bool done = false;    // a current task with done_at set
  bool marked = false;  // an evening task with a mark of the day
};
// The task lines of the day: "Задачи за день:" with the done and the not-done
// sections (15 lines each at most); "" when there is no task.
std::string ownerTasksDigestText(const std::vector<DigestRow>& rows);
// The digest of the local day of until, for the video day summary; a read
// failure is logged and gives "".
std::string ownerTasksDigest(Products& p, const platform::Context& ctx, const std::string& branch, JsTime until);

void ownerTasksList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void ownerTasksHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void ownerTaskCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void ownerTasksCheck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void ownerTasksSeen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void ownerTasksPrinted(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void ownerTasksVoice(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void ownerTaskUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void ownerTaskRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
