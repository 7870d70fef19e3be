// RecordReader: reads back a record that a component stored as a JSON
// object in a bucket of its own (tus uploads, checksums, share links, app
// passwords), where every member must be present with its type. The first
// fault is kept, and later reads do nothing, so a record is read as one
// chain and checked once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "src/errors/error.h"

namespace json {

class RecordReader {
 public:
  // `what` names the record in errors, e.g. "tus record".
  RecordReader(std::string_view text, std::string what);

  RecordReader& Text(const char* name, std::string& out);
  RecordReader& Int(const char* name, int64_t& out);
  RecordReader& Bool(const char* name, bool& out);

  // The first fault: "WHAT: " and the parser's message, "WHAT: not an
  // object", or "WHAT: member NAME" for one missing or of another type.
  const errors::Error& Err() const { return err_; }

 private:
  // The member `name` when it is there and `is` holds for it; otherwise
  // nullptr, with the fault kept.
  const boost::json::value* member(const char* name, bool (boost::json::value::*is)() const noexcept);

  std::string what_;
  boost::json::value doc_;
  errors::Error err_;
};

}  // namespace json
