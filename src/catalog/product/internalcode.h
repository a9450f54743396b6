#pragma once
// Internal barcodes: the store number of a branch and the EAN-13 codes in
// the shop's own range ("20", four digits of the store number, six random
// digits, the check digit).
#include <functional>
#include <string>

#include "catalog/core/products.h"

namespace catalog {

// The branch's "store.number" when it reads as a non-zero integer (a number,
// or a text read as Number() reads it); missing, null, zero or not a number:
// a number made from the branch id (h = h*31 + UTF-16 unit, 32 bits,
// modulo 10000). A stored list, object, fraction, infinity or text that is
// not JSON throws ErrUnsupported; database errors propagate.
double storeNumber(Products& p, const platform::Context& ctx, const std::string& branch);

// The source of the random digits (0..9); tests set their own, nullptr
// restores the default (an ordinary per-thread generator).
using DigitSource = std::function<int()>;
void setBarcodeDigits(DigitSource src);

// "20" + |store| mod 10000 as four digits + six random digits + the EAN-13
// check digit.
std::string internalBarcode(double store);

// The EAN-13 check digit of twelve digits.
char ean13Check(std::string_view twelve);

// A maker's EAN-13: trimmed, 13 digits with a valid check digit, not
// beginning with "20" (the shop's own range).
bool isFactoryEan13(std::string_view code);

}  // namespace catalog
