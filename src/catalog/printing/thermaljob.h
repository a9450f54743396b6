#pragma once
// One receipt as one ESC/POS job on the receipt printer: the system's own
// layout of a sale, or the fiscal operator's form text line by line. A
// switched-off printer gets no job; the answer then carries the text
// preview.
#include <stdexcept>
#include <string>

#include "catalog/core/products.h"
#include "catalog/printing/receipt.h"
#include "json/json.h"

namespace printer {
class Thermal;
}

namespace catalog {

// This job is not printed here: the request goes to the older server.
struct ErrToLegacy : std::runtime_error {
  ErrToLegacy() : std::runtime_error("печать этого задания — у кассы") {}
};
// No receipt printer chosen (answered 400 with this text).
struct ErrNoPrinter : std::runtime_error {
  ErrNoPrinter()
      : std::runtime_error(
            "Принтер чеков не выбран: Настройки → Принтеры → «Подключение» — выберите принтер из списка и нажмите "
            "«Сохранить»") {}
};

// The receipt printer of one job.
struct RcptPrinter {
  bool enabled = false;
  json::Value typ;
  json::Value iface;
};

// The address SendBuffer gets: "printer:…" or "tcp://…" as written.
// Throws ErrToLegacy for type "star" or another kind of address, and
// ErrNoPrinter for none or "usb".
std::string thermalTarget(const RcptPrinter& pr);

// The own layout. Answers {printed, preview, mock | error, interface};
// throws ErrToLegacy / ErrNoPrinter.
json::Map printReceiptESC(Products& p, const RcptSale& s, const SettingsReader& get, bool copy,
                          const RcptPrinter& pr, const std::string& charset);

// The operator's form text. Answers {printed, preview, mock | error}.
json::Map printPreformatted(Products& p, const std::string& text, bool logo, bool copy, const std::string& charset,
                            const SettingsReader& get, const RcptPrinter& pr);

// The logo picture head, else the shop's name, else nothing.
void printLogo(Products& p, printer::Thermal& t, const SettingsReader& get);

// The logo file under the install folder's "server" folder; "" when
// "store.logo" is empty, names nothing there, or leads outside that folder.
std::string logoFile(Products& p, const SettingsReader& get);

// SendBuffer of the job prefix and the builder's bytes.
void sendThermal(const printer::Thermal& t, const std::string& target);

}  // namespace catalog
