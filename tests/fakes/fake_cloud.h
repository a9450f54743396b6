#pragma once
// The fake cloud back office: a FakeServer on 127.0.0.1 that answers the
// cloud's envelope {"success", "message", "data"} per path, records what it
// was sent (identity headers, bodies) and can fail the ways a real cloud
// fails: silence, 5xx, an HTML error page, bad JSON, an answer cut short of
// its declared length, a refused port. It is also the cloud's end of the
// tunnel: "GET /api/agent/tunnel" as a WebSocket that checks "X-Store-Key",
// sends request frames, collects the answer frames and can drop the link.
//
//   fakes::FakeCloud cloud;
//   cloud.ok("POST /api/store/phone-pass", R"({"url":"https://x","pass":"p"})");
//   cloud.fail("GET /api/store/bio", 404, "Нет витрины");
//   ... cloud.requests("POST /api/store/phone-pass")[0].headers.get("x-store-key")
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "json/json.h"

namespace net {
class WebSocket;
}

namespace fakes {

class FakeCloud {
 public:
  FakeCloud();
  // The same over TLS on the certificate and key (PEM files).
  FakeCloud(const std::string& certPemPath, const std::string& keyPemPath);
  ~FakeCloud();

  std::string url() const { return srv_.url(); }
  FakeServer& server() { return srv_; }

  // 200 (or status) {"success": true, "message": message, "data": <dataJson>};
  // an empty dataJson leaves "data" out.
  void ok(const std::string& methodPath, const std::string& dataJson, const std::string& message = "OK",
          int status = 200);
  // status {"success": false, "message": message}.
  void fail(const std::string& methodPath, int status, const std::string& message);
  // status with an HTML page (a proxy's error page).
  void html(const std::string& methodPath, int status);
  // status with a body that is not JSON.
  void badJSON(const std::string& methodPath, int status);
  // A 200 head declaring more bytes than are sent, then the connection closes.
  void cutShort(const std::string& methodPath);
  // No answer for `d` (the caller's time-out ends the exchange first).
  void silent(const std::string& methodPath, std::chrono::milliseconds d);
  // The replies in turn; the last one repeats.
  void sequence(const std::string& methodPath, std::vector<Reply> replies);

  std::vector<Recorded> requests(const std::string& methodPath) const { return srv_.requests(methodPath); }
  std::vector<Recorded> requests() const { return srv_.requests(); }

  // Reply builders for sequence().
  static Reply envelope(int status, const std::string& dataJson, const std::string& message = "OK");
  static Reply failure(int status, const std::string& message);
  static Reply htmlPage(int status);
  static Reply cut();

  // ---- the cloud-served screens (shop page, parcels, help, suggestions)
  // status with exactly this body ("application/json" unless given).
  void raw(const std::string& methodPath, int status, const std::string& body,
           const std::string& contentType = "application/json; charset=utf-8");
  // 204 without a body.
  void noContent(const std::string& methodPath);
  // 200 with a JSON text of about `bytes` bytes (an oversized answer).
  void huge(const std::string& methodPath, size_t bytes);

  // The remote command queue: "GET /api/sync/commands" answers
  // {"commands": <listJson>}; every status report is accepted. reports()
  // gives (the target as sent, the report body) in arrival order.
  void commands(const std::string& listJson);
  std::vector<std::pair<std::string, json::Value>> commandReports() const;

  // The invoice recognition "POST /api/ocr/invoice": with this "x-store-key"
  // 200 {"success": true, "data": <dataJson>}; another key or none 401
  // {"success": false, "message": "Неверный ключ магазина"}. Failures, bad
  // JSON and silence come from fail(), badJSON() and silent() on that path.
  void ocrInvoice(std::string storeKey, std::string dataJson);

  // A loopback address on which nothing listens (connections are refused).
  static std::string refusedURL();

  // The tunnel. Links are accepted only with this "X-Store-Key" (any other
  // key, or none set: 401 before the upgrade).
  void acceptTunnel(std::string storeKey);
  // Waits for the n-th link since start (1 for the first).
  bool waitTunnel(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int tunnelLinks();
  // Sends one text frame on the current link; false when there is none.
  bool sendFrame(const std::string& frame);
  // Waits until at least n answer frames have arrived; gives all of them.
  std::vector<json::Value> tunnelAnswers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes the current link at once.
  void dropTunnel();

  // ---- the sync inbox ("POST /api/sync/push")
  // One record as the cloud keeps it (the first copy of each queue id).
  struct Pushed {
    std::string id, table, recordId, op;
    int64_t seq = 0;
    json::Value payload;
  };
  // Serves the push: keeps each record once by its queue id (a record sent
  // again counts as a duplicate), answers {"acceptedIds"} with every record
  // (or those `keep` passes) and, when set, the numbering answer "seq".
  void acceptPushes();
  void pushKeep(std::function<bool(const json::Value& record)> keep);
  // The "seq" member of the next answer only (JSON text); "" for none.
  void pushSeqOnce(std::string seqJson);
  // While held, a push is taken in (recorded and kept) but not answered
  // until released or the fake stops.
  void holdPushes(bool hold);
  std::vector<Pushed> pushed() const;
  int pushDuplicates() const;
  // Whole push bodies in arrival order.
  std::vector<json::Value> pushBodies() const;

  // ---- platform invoices ("GET /api/sync/supplies")
  // Answers {"success": true, "data": <invoicesJson>, "suppliers": <visitsJson>}.
  // The status and seen reports go to paths of their own ids; read them
  // with postsUnder("/api/sync/supplies/") and postsUnder("/api/sync/tp-visits/").
  void platformSupplies(const std::string& invoicesJson, const std::string& visitsJson = "[]");
  // The POSTs whose path as sent (still escaped) begins with prefix: (that
  // path, the body decoded),
  // in arrival order.
  std::vector<std::pair<std::string, json::Value>> postsUnder(const std::string& prefix) const;

  // ---- the table mirror ("POST /api/sync/mirror")
  // Answers {"accepted": <the number of items>} and keeps every body.
  void acceptMirror();
  // The mirror bodies of one kind ("" for all), in arrival order.
  std::vector<json::Value> mirrored(const std::string& kind = "") const;

  // ---- photos ("POST /api/sync/media/manifest", "PUT /api/sync/media/blob/<sha>")
  // The manifest answers {"missing": its hashes not uploaded yet}; an upload
  // keeps the bytes under the hash of its path. While the quota is on, the
  // manifest answers 413 {"message": message} (no message member for "").
  void acceptMedia();
  void mediaQuota(bool on, const std::string& message = "");
  std::map<std::string, std::string> blobs() const;
  // Manifest bodies in arrival order.
  std::vector<json::Value> manifests() const;


  // ---- snapshots ("/api/sync/snapshot/...") and the restore delta
  // One snapshot as the cloud keeps it; extra members (such as
  // "encryptionKey") go into its restore information as they are.
  struct Snap {
    std::string id, keyHex, dbName, sha256, iv, authTag, createdAt, completedAt;
    int64_t size = 0;
    bool completed = false;
    json::Map extra;
  };
  // Serves "POST begin" (a new id and a fresh key, the upload address
  // storageUrl + "/obj/<id>?sig=..." and one upload header), "POST
  // <id>/complete" (the body kept, the snapshot completed), "GET list" (the
  // completed ones newest first, or the list set by snapshotList), "GET
  // <id>/restore-info" (the record with the download address, through
  // infoEdit when set) and "POST drill" (the report kept). Times are
  // snapshotTime (default "2026-03-02T08:00:00.000Z").
  void acceptSnapshots(const std::string& storageUrl);
  void nextSnapshotId(std::string id);
  void snapshotTime(std::string iso);
  void snapshotList(std::string listJson);  // "" : the kept snapshots
  void addSnapshot(Snap s);
  void infoEdit(std::function<void(json::Map& info)> f);
  std::vector<Snap> snapshots() const;
  std::vector<json::Value> completeBodies() const;  // members in sent order
  std::vector<json::Value> drillReports() const;    // members in sent order
  // "GET /api/sync/restore-delta?kind=&since=&skip=": the pages of a kind in
  // turn by skip (500 a page), each a JSON array text; "more" on all but
  // the last. A kind without pages answers no items.
  void restoreDelta(const std::string& kind, std::vector<std::string> pages);
  // ---- the national catalogue's helpers in the cloud
  // "GET /api/store/nkt/barcode?code=<code>": 200 {"data": {"data": <card>}}
  // for a code given here, 200 {"data": {"failed": true}} for any other.
  void nktBarcode(const std::string& code, const std::string& cardJson);
  // "GET /api/catalog/by-name" and "GET /api/catalog/supplier": 200
  // {"data": {"items": <itemsJson>}}.
  void catalogByName(const std::string& itemsJson);
  void catalogSupplier(const std::string& itemsJson);

 private:
  void serveTunnel(net::ResponseWriter& w, net::Request& r);

  FakeServer srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string key_;
  std::shared_ptr<net::WebSocket> ws_;
  int links_ = 0;
  bool closing_ = false;
  int active_ = 0;
  std::vector<json::Value> answers_;

  mutable std::mutex syncMu_;
  std::condition_variable syncCv_;
  std::vector<Pushed> pushed_;
  std::vector<json::Value> pushBodies_;
  int dupes_ = 0;
  std::function<bool(const json::Value&)> keep_;
  std::string seqOnce_;
  bool hold_ = false;
  bool stopping_ = false;

  std::map<std::string, std::string> blobs_;
  std::vector<Snap> snaps_;
  std::string snapStorage_, nextSnapId_, snapTime_ = "2026-03-02T08:00:00.000Z", snapList_;
  int snapSeq_ = 0;
  std::function<void(json::Map&)> infoEdit_;
  std::map<std::string, std::vector<std::string>> delta_;
  std::map<std::string, std::string> nktCards_;
  bool quota_ = false;
  std::string quotaMsg_;
};

}  // namespace fakes
