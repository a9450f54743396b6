/*
 * Models marketplace orders behind FakeCloud. order() creates an order and registers its
 * status-push and waybill routes on the cloud's server. push() records each push body, then
 * answers from the order's scripted replies or from a small status model. claim() scripts the
 * pull's order list and its acknowledgement. Orders live in orders_ under mu_, which the cloud's
 * handler threads share with the test's queries.
 */
#include "fakes/fake_varad.h"

#include <cstdio>

namespace fakes {

void FakeVarad::order(const std::string& code, const std::string& buyerCode) {
  {
    std::lock_guard l(mu_);
    // operator[] keeps an existing order, so calling order() again only changes the buyer's code;
    // status and pushes stay.
    Order& o = orders_[code];
    o.buyerCode = buyerCode;
  }
  const std::string base = "/api/store/varad/orders/" + code;
  // The code is captured by value because the handler outlives this call.
  cloud_.server().on("POST " + base + "/status", [this, code](const Recorded& r) { return push(code, r); });
  // The immediately invoked lambda builds the default waybill reply: the PDF with its content
  // type.
  waybillReply(code, [&] {
    Reply r;
    r.status = 200;
    r.body = waybillPdf(code);
    r.headers.set("Content-Type", "application/pdf");
    return r;
  }());
}

void FakeVarad::waybillReply(const std::string& code, Reply r) {
  cloud_.server().on("GET /api/store/varad/orders/" + code + "/waybill", std::move(r));
}

std::string FakeVarad::status(const std::string& code) const {
  std::lock_guard l(mu_);
  auto it = orders_.find(code);
  return it == orders_.end() ? std::string() : it->second.status;
}

std::vector<json::Value> FakeVarad::pushes(const std::string& code) const {
  std::lock_guard l(mu_);
  auto it = orders_.find(code);
  return it == orders_.end() ? std::vector<json::Value>{} : it->second.pushes;
}

void FakeVarad::answers(const std::string& code, std::vector<Reply> replies) {
  std::lock_guard l(mu_);
  Order& o = orders_[code];
  o.scripted = std::move(replies);
  o.next = 0;
}

Reply FakeVarad::push(const std::string& code, const Recorded& r) {
  std::lock_guard l(mu_);
  // A push for a code never ordered creates an order with an empty buyer code and status
  // APPROVED_BY_BANK.
  Order& o = orders_[code];
  // An unparsable body is recorded as a default Value and has no status.
  json::Value body = json::tryParse(r.body).value_or(json::Value());
  o.pushes.push_back(body);
  if (!o.scripted.empty()) {
    // Replays clamp to the last reply: with [409, 200], pushes get 409, 200, 200, and next stops
    // at the list size.
    Reply out = o.scripted[std::min(o.next, o.scripted.size() - 1)];
    if (o.next < o.scripted.size()) ++o.next;
    return out;
  }
  const json::Value& st = body["status"];
  const std::string status = st.isString() ? st.asString() : "";
  if (status == "COMPLETED" && body["sendCode"].asBool()) {
    const json::Value& c = body["securityCode"];
    // A null security code is a request to send the code, and the status is left unchanged.
    if (c.isNull()) return FakeCloud::envelope(200, R"({"codeSent":true})");
    // A wrong code leaves the status as it is but still answers 200. With buyer code "1234",
    // sending "0000" returns the current status.
    if (c.isString() && c.asString() == o.buyerCode) o.status = "COMPLETED";
    return FakeCloud::envelope(200, json::marshal(json::Map{{"varad", o.status}}));
  }
  // A push without a string status leaves the stored status unchanged.
  if (!status.empty()) o.status = status;
  return FakeCloud::envelope(200, json::marshal(json::Map{{"status", o.status}}));
}

std::string FakeVarad::record(const std::string& id, const std::string& code, const std::string& status,
                              const std::string& payloadJson, const std::string& state, double totalPrice) {
  return json::marshal(json::Map{{"id", id},
                                 {"externalOrderId", code},
                                 {"varadId", "v-" + code},
                                 {"varadState", state},
                                 {"varadStatus", status},
                                 {"totalPrice", totalPrice},
                                 {"payload", json::Value::raw(payloadJson)}});
}

void FakeVarad::claim(const std::vector<std::string>& records) {
  std::string list = "[";
  // Records are joined as given, e.g. "[r1,r2]", so each must already be JSON text.
  for (size_t i = 0; i < records.size(); ++i) list += (i ? "," : "") + records[i];
  cloud_.ok("GET /api/store/varad/orders", list + "]");
  cloud_.ok("POST /api/store/varad/orders/ack", "{}");
}

std::string FakeVarad::waybillPdf(const std::string& code) {
  std::string text;
  for (char c : "Varad waybill " + code) {
    // Parentheses and backslashes delimit PDF strings, so they are escaped with a backslash.
    if (c == '(' || c == ')' || c == '\\') text += '\\';
    text += c;
  }
  const std::string stream = "BT /F1 16 Tf 20 100 Td (" + text + ") Tj ET";
  const std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Each object's byte offset is taken before it is appended, for the cross-reference table.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Entry 0 is the free-list head, so the table and /Size count six entries for five objects.
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry is a 10-digit offset, the generation and "n". The first object sits at 9, the
    // length of "%PDF-1.4\n", giving "0000000009 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace fakes
