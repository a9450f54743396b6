// The returns of an offline batch: each becomes an ordinary return request
// run in-process, recognised again by the tag of its offline id.
#include <map>
#include <memory>
#include <mutex>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleextra.h"

namespace catalog {

namespace {

// One lock per offline return id. users counts holders and waiters, so the entry is dropped only
// when none remain.
struct OffRetLockT {
  std::mutex mu;
  int users = 0;
};
struct OffRetLocks {
  std::mutex mu;
  // Maps id to entry and is guarded by mu. Entries exist only while some caller holds or waits on
  // them.
  std::map<std::string, std::shared_ptr<OffRetLockT>> byId;
};
OffRetLocks& offRetLocks() {
  static OffRetLocks l;
  return l;
}

std::mutex& returnCreateMu() {
  static std::mutex m;
  return m;
}
// The installed return-creation handler. It stays empty until setReturnCreate is called.
ReturnCreate& returnCreateFn() {
  static ReturnCreate f;
  return f;
}

json::Value failed(const std::string& offlineId, const std::string& message) {
  return json::Map{{"offlineId", offlineId}, {"status", "error"}, {"message", message}};
}

}  // namespace

void setReturnCreate(ReturnCreate f) {
  std::lock_guard l(returnCreateMu());
  returnCreateFn() = std::move(f);
}

void returnCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u,
                  const std::optional<OfflineReturn>& offline) {
  ReturnCreate f;
  {
    std::lock_guard l(returnCreateMu());
    // The function is copied under the lock and called outside it, so a long return call does not
    // block setReturnCreate.
    f = returnCreateFn();
  }
  if (f) return f(p, w, r, u, offline);
  // With no handler installed, the request goes to p.fallback.
  p.fallback(w, r);
}

// Blocks until no other caller holds this id. It returns a releaser that must run exactly once: it
// unlocks, and the last user erases the entry.
std::function<void()> offRetLock(const std::string& offlineId) {
  auto& all = offRetLocks();
  std::shared_ptr<OffRetLockT> e;
  {
    std::lock_guard l(all.mu);
    auto& slot = all.byId[offlineId];
    if (!slot) slot = std::make_shared<OffRetLockT>();
    // The count rises before the registry lock is released, so a concurrent release cannot erase
    // an entry someone is about to wait on.
    ++slot->users;
    e = slot;
  }
  e->mu.lock();
  return [e, offlineId]() {
    e->mu.unlock();
    auto& all = offRetLocks();
    std::lock_guard l(all.mu);
    if (--e->users == 0) all.byId.erase(offlineId);
  };
}

json::Array importOfflineReturns(Products& p, net::Request& req, const json::Array& records, const User& u) {
  json::Array out;
  const auto& ctx = req.ctx;
  for (const auto& rec : records) {
    // A record that is not an object gets no result, so out may be shorter than records.
    if (!rec.isAnyObject()) continue;
    const json::Value idV = rec["offlineId"];
    const std::string offlineId = idV.isString() ? idV.asString() : "";
    if (offlineId.empty() || offlineId.size() > 64) {
      out.push_back(failed(offlineId, "нет offlineId"));
      continue;
    }
    std::string saleId;
    const json::Value saleV = rec["saleId"], saleOff = rec["saleOfflineId"];
    // An explicit saleId wins. Otherwise saleOfflineId is looked up in this branch, and a query
    // failure counts as not found.
    if (saleV.isString() && !saleV.asString().empty()) {
      saleId = saleV.asString();
    } else if (saleOff.isString() && !saleOff.asString().empty()) {
      std::optional<sqlitedb::Row> row;
      try {
        row = p.db().queryRow(ctx, "SELECT id FROM sales WHERE branch_id = ? AND offline_id = ? LIMIT 1", u.BranchID,
                              saleOff.asString());
      } catch (const std::exception&) {
      }
      if (!row) {
        out.push_back(failed(offlineId, "чек телефона ещё не дослан"));
        continue;
      }
      saleId = (*row)[0].asText();
    }
    if (saleId.empty()) {
      out.push_back(failed(offlineId, "нет чека"));
      continue;
    }
    if (!u.Can({"returns.create"})) {
      out.push_back(failed(offlineId, "нет права на возврат — дошлёт владелец или менеджер при входе"));
      continue;
    }
    // The lock spans the duplicate check and the creation, so two batches with the same id cannot
    // both pass the check.
    auto release = offRetLock(offlineId);
    bool released = false;
    // Makes release run at most once across the early exits below.
    auto unlock = [&] {
      if (!released) release();
      released = true;
    };
    try {
      const std::string tag = "[тел:" + offlineId + "]";
      // The tag is found as plain text: "%" or "_" in a device's id match
      // only themselves.
      auto dup = p.db().queryRow(ctx, "SELECT id FROM returns WHERE sale_id = ? AND instr(comment, ?) > 0 ORDER BY id LIMIT 1",
                                 saleId, tag);
      if (dup) {
        unlock();
        out.push_back(json::Map{{"offlineId", offlineId}, {"status", "done"}, {"returnId", (*dup)[0].asText()},
                                {"duplicate", true}});
        continue;
      }
      // Each active line's quantity minus what its earlier returns already took. A null result
      // counts as 0.
      auto lines = p.db().query(ctx,
                                "SELECT si.id, si.product_id, si.qty - COALESCE((SELECT SUM(ri.qty) FROM return_items ri "
                                "WHERE ri.sale_item_id = si.id), 0) FROM sale_items si WHERE si.sale_id = ? AND "
                                "si.status = 'active' ORDER BY si.id",
                                saleId);
      std::vector<std::int64_t> left;
      for (const auto& l : lines) left.push_back(l[2].isNull() ? 0 : l[2].asInt());
      json::Array items;
      bool missing = false;
      const json::Value itemsV = rec["items"];
      if (itemsV.isArray()) {
        for (const auto& it : itemsV.asArray()) {
          if (!it.isAnyObject()) continue;
          std::int64_t want = asInt(it["qty"]);
          if (want <= 0) continue;
          const json::Value sid = it["saleItemId"];
          // A given saleItemId is passed on as is, without checking what is left of it.
          if (sid.isString() && !sid.asString().empty()) {
            items.push_back(json::Map{{"saleItemId", sid.asString()}, {"qty", want}});
            continue;
          }
          const json::Value pid = it["productId"];
          const std::string product = pid.isString() ? pid.asString() : "";
          // A productId is spread over matching lines in id order. Example: lines with 1 and 3
          // left and want 3 give 1 from the first and 2 from the second.
          for (size_t i = 0; i < lines.size() && want > 0; ++i) {
            if (lines[i][1].isNull() || lines[i][1].asText() != product || left[i] <= 0) continue;
            const std::int64_t take = std::min(left[i], want);
            items.push_back(json::Map{{"saleItemId", lines[i][0].asText()}, {"qty", take}});
            left[i] -= take;
            want -= take;
          }
          // Any unmet quantity fails the whole record, and nothing is returned.
          if (want > 0) {
            missing = true;
            break;
          }
        }
      }
      if (missing) {
        unlock();
        out.push_back(failed(offlineId, "позиция не найдена в чеке или уже возвращена"));
        continue;
      }
      if (items.empty()) {
        unlock();
        out.push_back(failed(offlineId, "нечего возвращать"));
        continue;
      }
      const auto now = std::chrono::system_clock::now();
      auto at = now;
      if (auto t = jsTime(rec["createdAt"])) {
        const auto tp = std::chrono::system_clock::time_point(*t);
        // createdAt is used only when it lies in the past and within 31 days. Otherwise the return
        // is dated now.
        if (tp < now && now - tp < std::chrono::hours(24 * 31)) at = tp;
      }
      std::string seller;
      const json::Value sel = rec["sellerId"];
      // Unlike the sale's seller, this seller need not be active, only a user of this branch.
      if (sel.isString() && !sel.asString().empty() &&
          p.db().queryRow(ctx, "SELECT id FROM users WHERE id = ? AND branch_id = ?", sel.asString(), u.BranchID))
        seller = sel.asString();
      static const char* const kReasons[] = {"size_mismatch", "defect", "disliked", "other"};
      const json::Value reasonV = rec["reason"];
      // Any reason outside the list becomes "other".
      std::string reason = "other";
      for (const char* k : kReasons)
        if (reasonV.isString() && reasonV.asString() == k) reason = k;
      const json::Value commentV = rec["comment"];
      // The tag ends the comment, which is how the duplicate check above finds this return again.
      const std::string comment = jsTrim((commentV.isString() ? commentV.asString() : std::string()) + " " + tag);
      json::Map body{{"saleId", saleId},
                     {"items", std::move(items)},
                     {"reason", reason},
                     {"comment", comment},
                     {"manualRefund", true}};
      net::Request call = net::makeRequest("POST", "/api/returns", json::marshal(json::Value(std::move(body))));
      call.ctx = ctx;
      call.headers.set("Content-Type", "application/json");
      // The key is fixed per offline id, so a repeated call maps onto the same return request.
      call.headers.set("Idempotency-Key", "offret-" + offlineId);
      call.remoteAddr = req.remoteAddr;
      net::ResponseRecorder rec2;
      returnCreate(p, rec2, call, u, OfflineReturn{at, seller});
      // The lock is released before the answer is read, because the return already exists at this
      // point.
      unlock();
      auto answer = json::tryParse(rec2.body);
      const json::Value a = answer && answer->isAnyObject() ? *answer : json::Value(json::Map{});
      // An HTTP code of 300 or more, or a falsy success, is an error. The answer's message is used
      // when it is non-empty; otherwise the text carries the code.
      if (rec2.code >= 300 || !truthy(a["success"])) {
        const json::Value msg = a["message"];
        out.push_back(failed(offlineId, msg.isString() && !msg.asString().empty()
                                            ? msg.asString()
                                            : "возврат не оформлен (" + std::to_string(rec2.code) + ")"));
        continue;
      }
      json::Map done{{"offlineId", offlineId}, {"status", "done"}};
      const json::Value data = a["data"];
      if (data.isAnyObject()) {
        if (const json::Value* id = data.get("id")) done.set("returnId", *id);
        if (const json::Value* f = data.get("fiscalized")) done.set("fiscalized", *f);
      }
      out.push_back(std::move(done));
    } catch (const std::exception& e) {
      // The lock is freed before the error is recorded, so a later batch can retry the id.
      unlock();
      out.push_back(failed(offlineId, e.what()));
    }
  }
  return out;
}

}  // namespace catalog
