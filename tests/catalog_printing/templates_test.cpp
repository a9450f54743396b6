// The label templates over real HTTP on a fresh store.
#include <gtest/gtest.h>

#include "catalog/printing/labeltemplates.h"
#include "catalog_auth/harness.h"
#include "jsobj/jsobj.h"
#include "mysqldb/ids.h"

namespace {

// Gives each test a fresh store, a server on it and an owner token, and lets it write and read raw
// settings rows of the store's branch.
class TemplateShop {
 public:
  TemplateShop() : s(st) { owner = s.access(st.owner); }
  // The upsert lets a test overwrite a key it has stored before. raw is stored as JSON text
  // exactly as given.
  void store(const std::string& key, const std::string& raw) {
    st.db.exec(platform::Context::background(),
               "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, "
               "UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE value = VALUES(value)",
               mysqldb::NewID(), st.branch, key, sqlitedb::RawJson{raw});
  }
  // Returns the stored JSON text unparsed, or "(none)" when the branch has no row for key.
  std::string stored(const std::string& key) {
    auto row = st.db.queryRow(platform::Context::background(),
                              "SELECT value FROM settings WHERE branch_id = ? AND `key` = ?", st.branch, key);
    return row ? (*row)[0].asText() : std::string("(none)");
  }
  authtest::Answer get() { return s.call("GET", "/api/print/label-templates", "", owner); }
  authtest::Answer put(const std::string& body) { return s.call("PUT", "/api/print/label-templates", body, owner); }
  authtest::Store st;
  authtest::Served s;
  std::string owner;
};

// The member keys of an ordered object, joined by ",".
std::string keys(const json::Value& v) {
  std::string out;
  // Object members keep their order here, so this checks the order the answer was written in, not
  // just which members it has.
  for (const auto& kv : v.asObject()) out += (out.empty() ? "" : ",") + kv.K;
  return out;
}

// The exact serialised third preset. It pins member order and number forms such as 2.6 and 17.2.
const char* const kPreset40 =
    R"({"id":"preset_40x30","name":"Бирка 40×30","widthMm":40,"heightMm":30,"gapMm":2,"dpi":203,)"
    R"("barcodeType":"code128","elements":[)"
    R"({"id":"b1","type":"name","x":1.5,"y":1.5,"w":37,"h":6,"size":2.6,"bold":false,"align":"left"},)"
    R"({"id":"b2","type":"barcode","x":1.5,"y":9,"w":30,"h":8,"size":2,"bold":false,"align":"left"},)"
    R"({"id":"b4","type":"shortCode","x":1.5,"y":17.2,"w":37,"h":2.4,"size":2.2,"bold":true,"align":"left"},)"
    R"({"id":"b3","type":"price","x":1.5,"y":19.5,"w":37,"h":6.5,"size":5.5,"bold":true,"align":"right"}]})";

}  // namespace

TEST(LabelTemplates, FreshStoreAnswersTheThreePresets) {
  TemplateShop shop;
  auto a = shop.get();
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value data = jsobj::Parse(a.body)["data"];
  // data lists templates, then activeId, then factory. On a fresh store the templates are the
  // factory ones.
  EXPECT_EQ(keys(data), "templates,activeId,factory");
  EXPECT_EQ(data["activeId"], json::Value("preset_61x30"));
  EXPECT_EQ(json::marshal(data["templates"]), json::marshal(data["factory"]["templates"]));
  EXPECT_EQ(keys(data["factory"]), "templates,activeId");
  const json::Array& t = data["templates"].asArray();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(json::marshal(t[2]), kPreset40);
  // Condenses a template into "id name:" followed by each element's
  // id/type@x,y,w,h,size,bold,align, so a whole layout compares as one string.
  auto shape = [](const json::Value& tpl) {
    std::string s = tpl["id"].asString() + " " + tpl["name"].asString() + ":";
    for (const auto& e : tpl["elements"].asArray())
      s += " " + e["id"].asString() + "/" + e["type"].asString() + "@" + json::marshal(e["x"]) + "," +
           json::marshal(e["y"]) + "," + json::marshal(e["w"]) + "," + json::marshal(e["h"]) + "," +
           json::marshal(e["size"]) + "," + json::marshal(e["bold"]) + "," + e["align"].asString();
    return s;
  };
  EXPECT_EQ(shape(t[0]),
            "preset_61x30 Ценник 61×30: e1/store@2,1.5,40,4,3,true,left e2/name@2,6,57,7,3,false,left "
            "e3/barcode@2,14,38,10,2,false,left e6/shortCode@41,14,18,4,2.6,true,right "
            "e4/oldPrice@2,25,20,4,3,false,left e5/price@33,20,26,8,6.5,true,right");
  // Element 4 of the 61×30 price tag is the old price, drawn struck through.
  EXPECT_EQ(t[0]["elements"][4]["strike"], json::Value(true));
  EXPECT_EQ(shape(t[1]),
            "preset_58x40 Этикетка 58×40: a1/store@2,2,54,4,3,true,center a2/name@2,7,54,9,3.2,false,center "
            "a3/size@2,16,54,4,3,false,center a4/barcode@6,21,46,11,2,false,center "
            "a6/shortCode@2,32.2,54,2.6,2.2,true,center a5/price@2,34,54,5.5,5.5,true,center");

  // Both an empty stored list and a stored null answer an empty templates array.
  for (const char* none : {"[]", "null"}) {
    shop.store("label.templates", none);
    a = shop.get();
    EXPECT_EQ(a.v["data"]["templates"], json::Value(json::Array{})) << none;
  }
}

// A stored copy of preset_58x40 is upgraded only when it is read. A price element with id a5 moves
// to y 34 with h 5.5, and a shortCode element a6 is appended. The template is marked
// shortCodeOffered while its other members, such as "x", and their order stay as stored. A price
// of another id is kept unchanged but a6 is still added. Templates already marked, copies with
// another id, copies that already hold a shortCode element and non-objects come back unchanged.
TEST(LabelTemplates, OldPresetCopiesGetTheShortCode) {
  TemplateShop shop;
  const std::string old =
      R"({"id":"preset_58x40","name":"Мой","x":1,"elements":[{"id":"a5","type":"price","x":2,"y":30,"w":54,"size":5.5,"h":9}]})";
  struct Case {
    std::string stored, want;
  } cases[] = {
      {old,
       R"({"id":"preset_58x40","name":"Мой","x":1,"elements":[{"id":"a5","type":"price","x":2,"y":34,"w":54,)"
       R"("size":5.5,"h":5.5},{"id":"a6","type":"shortCode","x":2,"y":32.2,"w":54,"h":2.6,"size":2.2,"bold":true,)"
       R"("align":"center"}],"shortCodeOffered":true})"},
      // a price element of another id stays as it is
      {R"({"id":"preset_58x40","elements":[{"id":"p","type":"price","y":1}]})",
       R"({"id":"preset_58x40","elements":[{"id":"p","type":"price","y":1},{"id":"a6","type":"shortCode","x":2,)"
       R"("y":32.2,"w":54,"h":2.6,"size":2.2,"bold":true,"align":"center"}],"shortCodeOffered":true})"},
      {R"({"id":"preset_58x40","shortCodeOffered":true,"elements":[]})",
       R"({"id":"preset_58x40","shortCodeOffered":true,"elements":[]})"},
      {R"({"id":"mine_58x40","elements":[]})", R"({"id":"mine_58x40","elements":[]})"},
      {R"({"id":"preset_58x40","elements":[{"type":"shortCode"}]})", R"({"id":"preset_58x40","elements":[{"type":"shortCode"}]})"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    shop.store("label.templates", "[" + c.stored + "]");
    auto a = shop.get();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::marshal(jsobj::Parse(a.body)["data"]["templates"][0]), c.want) << c.stored;
    // The upgrade is only in the answer; the stored setting keeps its original text.
    EXPECT_EQ(shop.stored("label.templates"), "[" + c.stored + "]");  // reading changes nothing
  }
  // A null template cannot be read here: the request is handed over.
  shop.store("label.templates", "[null]");
  EXPECT_EQ(shop.get().v["code"], json::Value("core_unsupported"));
}

TEST(LabelTemplates, SaveMarksEveryTemplate) {
  TemplateShop shop;
  const std::string activeBefore = shop.stored("label.active_id");
  // Saving sets shortCodeOffered true on each object template, turning 0 into true. A member that
  // is already there keeps its place and a new one goes last. The string "t" is stored as it is.
  auto a = shop.put(R"({"templates":[{"z":1,"id":"preset_58x40","elements":[]},"t",{"shortCodeOffered":0,"a":2}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"data":{"templates":[{"z":1,"id":"preset_58x40","elements":[],"shortCodeOffered":true},"t",)"
            R"({"shortCodeOffered":true,"a":2}]},"message":"Шаблоны этикеток сохранены","success":true})"
            "\n");
  EXPECT_EQ(json::marshal(jsobj::Parse(shop.stored("label.templates"))),
            R"([{"z":1,"id":"preset_58x40","elements":[],"shortCodeOffered":true},"t",{"shortCodeOffered":true,"a":2}])");
  // With no activeId in the body, label.active_id is left unwritten.
  EXPECT_EQ(shop.stored("label.active_id"), activeBefore);  // not in the body: not written
  // A saved preset copy is never given the short code again.
  EXPECT_EQ(json::marshal(jsobj::Parse(shop.get().body)["data"]["templates"][0]),
            R"({"z":1,"id":"preset_58x40","elements":[],"shortCodeOffered":true})");

  // An activeId in the body is stored as a JSON string and echoed in the answer's data.
  a = shop.put(R"({"templates":[],"activeId":"preset_40x30"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"activeId":"preset_40x30","templates":[]})");
  EXPECT_EQ(shop.stored("label.active_id"), R"("preset_40x30")");

  // templates must be an array, and a body that is itself an array gives 400. A null activeId and
  // a nested array are handed over. None of these failures changes the stored active id, and a
  // cashier gets 403.
  EXPECT_EQ(shop.put(R"({"templates":{}})").v["message"], json::Value("templates должен быть массивом"));
  EXPECT_EQ(shop.put(R"([1])").status, 400);
  EXPECT_EQ(shop.put(R"({"templates":[],"activeId":null})").v["code"], json::Value("core_unsupported"));
  EXPECT_EQ(shop.put(R"({"templates":[[1]]})").v["code"], json::Value("core_unsupported"));
  EXPECT_EQ(shop.stored("label.active_id"), R"("preset_40x30")");
  EXPECT_EQ(shop.s.call("PUT", "/api/print/label-templates", R"({"templates":[]})", shop.s.access(shop.st.cashier)).status,
            403);
}
