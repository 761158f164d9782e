#include "utils/runtime/web_ui_port.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "utils/base/file_ops.h"
#include "utils/base/json_text.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"
#include "utils/base/text.h"

namespace utils {
namespace {

std::optional<std::int64_t> TruncateToInt64(double d) {
  // Beyond the 64-bit range the value is not a usable port; fall back like any other bad value.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(d));
}

// Walks the document in file order (the DOM would sort keys and lose which came last), keeping
// the value of the last top-level key that matches `webUIPort`.
class PortSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar(std::nullopt, true); }
  bool boolean(bool) override { return Scalar(std::nullopt); }
  bool number_integer(number_integer_t v) override { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return Scalar(std::nullopt);
    return Scalar(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return Scalar(TruncateToInt64(v));
  }
  bool string(string_t& s) override { return Scalar(ParseInt64(s)); }
  bool binary(binary_t&) override { return Scalar(std::nullopt); }
  bool start_object(std::size_t) override {
    Value(std::nullopt);
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      pending_match_ = EqualsIgnoringAsciiCase(k, "webUIPort");
      pending_key_ = true;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_level_ok_ = false;
    Value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::int64_t Result() const {
    if (!top_level_ok_) return kDefaultWebUIPort;
    return port_.value_or(kDefaultWebUIPort);
  }

 private:
  bool Scalar(std::optional<std::int64_t> port, bool is_null = false) {
    if (depth_ == 0 && !is_null) top_level_ok_ = false;
    Value(port);
    return true;
  }
  // Called for every value; only the value right after a top-level key counts.
  void Value(std::optional<std::int64_t> port) {
    if (depth_ != 1 || !pending_key_) return;
    pending_key_ = false;
    if (pending_match_) port_ = port;
  }

  int depth_ = 0;
  bool pending_key_ = false;
  bool pending_match_ = false;
  bool top_level_ok_ = true;
  std::optional<std::int64_t> port_;
};

}  // namespace

std::int64_t ParseWebUIPort(std::string_view json_text) {
  // The config store's rule for the text, so that the two readers never disagree on a file.
  Result<std::string> clean = PrepareConfigJSON(json_text);
  if (!clean) return kDefaultWebUIPort;
  PortSax sax;
  try {
    if (!nlohmann::json::sax_parse(clean->begin(), clean->end(), &sax)) return kDefaultWebUIPort;
  } catch (const std::exception&) {
    return kDefaultWebUIPort;
  }
  return sax.Result();
}

std::int64_t getWebUIPort(const std::string& config_path) {
  // Missing, unreadable, not a regular file or too large: all the same to the caller.
  Result<std::string> text = ReadWholeFile(config_path, kMaxConfigFileBytes);
  if (!text) return kDefaultWebUIPort;
  return ParseWebUIPort(*text);
}

std::int64_t getWebUIPort() { return getWebUIPort(Settings().ModuleConfigPath); }

void UpdateWebUIPort() {
  const std::int64_t port = getWebUIPort();
  WebUIPort.store(port);
  Log("Updated WebUIPort to: " + std::to_string(port));
}

}  // namespace utils
