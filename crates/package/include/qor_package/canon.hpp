// The canonical JSON forms of everything the package stores.
//
// Package form: object keys in unsigned byte order, integers in full, other
// numbers in the shortest text that reads back to the same double (exponent
// form at magnitudes of at least 1e15 or below 1e-6, zero as 0), non-finite
// numbers refused; compact for journal and log lines, pretty for files.
//
// Contract form (arrangement documents and their op-log lines): compact, keys
// in UTF-16 code-unit order, numbers as ECMAScript writes them; the contract
// check refuses stored text that is not already byte for byte in that form.
//
// Pure functions without state; each writer makes one pass and appends to one
// buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_package::canon {

/// A value the canonical forms cannot hold (a non-finite double). `text` is
/// "{} is not representable" with the value's text ("inf", "-inf", "NaN");
/// the package error built from it reads "canonical JSON: " and the text.
struct CanonError {
  std::string text;
  /// "canonical JSON: inf is not representable"
  std::string message() const { return "canonical JSON: " + text; }
  friend bool operator==(const CanonError&, const CanonError&) = default;
};

/// A failed contract check: the JSON pointer of the fault (empty for the
/// whole document) and why.
struct ContractRefusal {
  std::string path;
  std::string message;
  friend bool operator==(const ContractRefusal&, const ContractRefusal&) = default;
};

// ---- package form ----

/// The compact package form: no white space, no final line feed.
std::expected<std::string, CanonError> compact(const qor_json::Value& v);
/// Appends the compact form; on failure what was appended stays (drop it).
std::expected<void, CanonError> compact_into(const qor_json::Value& v, std::string& out);

/// The pretty package form, no line arrays, ending with one line feed.
std::expected<std::string, CanonError> to_bytes(const qor_json::Value& v);
/// The pretty form in which every array stored under one of `names` (at any
/// depth, never by its position in another array) is written one compact
/// element per line.
std::expected<std::string, CanonError> to_bytes_with_line_arrays(const qor_json::Value& v,
                                                                 std::span<const std::string_view> names);
/// The pretty form in which an array is a line array when its path from the
/// root (member keys, "*" for array elements; empty for the document) equals
/// one of `paths`.
std::expected<std::string, CanonError> to_bytes_with_line_paths(const qor_json::Value& v,
                                                                std::span<const std::vector<std::string>> paths);

/// An object's members in package key order (the order the tree keeps).
std::vector<std::pair<const std::string*, const qor_json::Value*>> sorted(const qor_json::Object& o);

/// The text as a JSON string literal, quotes included.
std::string string(std::string_view text);

/// A double's package-form text ("2", "1234.5", "1e15", "1.5e-7", "0").
std::expected<std::string, CanonError> format_float(double x);

// ---- contract form ----

/// A double's ECMAScript text ("1e+21", "100000000000000000000", "0").
std::expected<std::string, CanonError> ecma_number(double x);

/// Appends the contract form. Integers of magnitude below 2^53 are written in
/// decimal, every other number as the ECMAScript text of its nearest double.
std::expected<void, CanonError> contract_into(const qor_json::Value& v, std::string& out);
std::expected<std::string, CanonError> contract_json(const qor_json::Value& v);

/// The value of stored bytes that are exactly its contract form; else why not.
std::expected<qor_json::Value, ContractRefusal> contract_parse(std::string_view bytes);

/// The pointer of the first number (depth first, members in key order) whose
/// magnitude passes 2^53 - 1; `pointer` is the pointer of `v` itself.
std::optional<std::string> first_out_of_bound(const qor_json::Value& v, std::string_view pointer);

}  // namespace qor_package::canon
