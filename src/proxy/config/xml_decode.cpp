#include "proxy/config/xml_decode.h"

#include "proxy/config/orign_list.h"

#include <expat.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

namespace wsgate::proxy {
namespace {

// What an open element means to the decoder.
enum class Frame { kRoot, kText, kOrigins, kSetting, kHeaderParams, kParam, kSkipped };

// A child of the root that the basic record takes; `text` is its field when it is a text.
struct BasicElement {
  std::string_view name;
  Frame frame;
  std::string ProxyConfig::*text = nullptr;
};

constexpr std::array<BasicElement, 7> kBasicElements{{
    {"admin_server", Frame::kText, &ProxyConfig::AdminServerAddress},
    {"http_server", Frame::kText, &ProxyConfig::HttpServerAddress},
    {"fcgi_server", Frame::kText, &ProxyConfig::FcgiServerAddress},
    {"script_filename", Frame::kText, &ProxyConfig::ScriptFileName},
    {"query_string", Frame::kText, &ProxyConfig::QueryString},
    {"header_params", Frame::kHeaderParams},
    {"origins", Frame::kOrigins},
}};

class Decoder {
 public:
  Decoder(ProxyConfig& config, std::vector<std::string>* ignored)
      : config_(config), ignored_(ignored), parser_(XML_ParserCreate("UTF-8")) {
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetXmlDeclHandler(parser_, &Decoder::OnDeclaration);
    XML_SetElementHandler(parser_, &Decoder::OnStart, &Decoder::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Decoder::OnText);
  }
  ~Decoder() { XML_ParserFree(parser_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  std::string Decode(std::string_view document) {
    // expat would switch to UTF-16 on a byte-order mark; the file must be UTF-8.
    if (document.starts_with("\xFE\xFF") || document.starts_with("\xFF\xFE")) {
      return "XML syntax error on line 1: invalid UTF-8";
    }
    // XML_Parse takes an int length.
    XML_Status status;
    std::size_t offset = 0;
    do {
      const std::size_t chunk = std::min<std::size_t>(document.size() - offset, INT_MAX);
      const bool last = offset + chunk == document.size();
      status = XML_Parse(parser_, document.data() + offset, static_cast<int>(chunk),
                         last ? XML_TRUE : XML_FALSE);
      offset += chunk;
    } while (status == XML_STATUS_OK && offset < document.size());
    // Our own rejection stops the parser too, so it is checked first.
    if (!error_.empty()) return error_;
    const XML_Error code = XML_GetErrorCode(parser_);
    if (status == XML_STATUS_OK || code == XML_ERROR_ABORTED) return {};  // root ended
    if (code == XML_ERROR_NO_ELEMENTS) {
      if (!root_seen_) return "EOF";
      return Syntax("unexpected EOF");
    }
    const XML_LChar* text = XML_ErrorString(code);
    return Syntax(text ? text : fmt::format("expat error {}", static_cast<int>(code)));
  }

 private:
  static Decoder& From(void* data) { return *static_cast<Decoder*>(data); }

  std::string Syntax(std::string_view what) const {
    return fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser_), what);
  }

  void Reject(std::string error) {
    error_ = std::move(error);
    XML_StopParser(parser_, XML_FALSE);
  }

  static void OnDeclaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
    Decoder& self = From(data);
    if (version && std::strcmp(version, "1.0") != 0) {
      self.Reject(fmt::format("xml: unsupported version \"{}\"; only version 1.0 is supported",
                              version));
    } else if (encoding && ::strcasecmp(encoding, "UTF-8") != 0) {
      self.Reject(fmt::format("xml: unsupported encoding \"{}\"; only UTF-8 is supported",
                              encoding));
    }
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    Decoder& self = From(data);
    self.open_.push_back(self.Classify(name));
    if (self.InTextElement()) self.text_.clear();
  }

  static void OnEnd(void* data, const XML_Char* /*name*/) {
    Decoder& self = From(data);
    const Frame closed = self.open_.back();
    self.open_.pop_back();
    switch (closed) {
      case Frame::kText: *self.target_ = self.text_; break;
      case Frame::kOrigins: self.config_.Origins = DecodeOrignList(self.text_); break;
      case Frame::kSetting:
        if (auto error = SetSetting(self.config_.Extra, self.setting_, self.text_)) self.Reject(std::move(*error));
        break;
      case Frame::kRoot: XML_StopParser(self.parser_, XML_FALSE); break;
      default: break;
    }
  }

  // Only the element's own character data counts, not that of nested elements.
  static void OnText(void* data, const XML_Char* text, int length) {
    Decoder& self = From(data);
    if (self.InTextElement()) self.text_.append(text, static_cast<std::size_t>(length));
  }

  bool InTextElement() const {
    return !open_.empty() &&
           (open_.back() == Frame::kText || open_.back() == Frame::kOrigins || open_.back() == Frame::kSetting);
  }

  // Decides what a new element is from its parent; sets target_ for text.
  Frame Classify(std::string_view name) {
    if (open_.empty()) {
      root_seen_ = true;
      return Frame::kRoot;
    }
    switch (open_.back()) {
      case Frame::kRoot: return ClassifyRootChild(name);
      case Frame::kHeaderParams:
        if (name != "param") return Frame::kSkipped;
        config_.HeaderParams.emplace_back();
        return Frame::kParam;
      case Frame::kParam:
        // The param being read stays the last entry until its end tag.
        return TextField(name == "key"     ? &config_.HeaderParams.back().Key
                         : name == "value" ? &config_.HeaderParams.back().Value
                                           : nullptr);
      default:
        return Frame::kSkipped;
    }
  }

  Frame ClassifyRootChild(std::string_view name) {
    for (const BasicElement& basic : kBasicElements) {
      if (basic.name == name) return basic.text ? TextField(&(config_.*basic.text)) : basic.frame;
    }
    if (IsSettingElement(name)) {
      setting_ = name;
      return Frame::kSetting;
    }
    if (ignored_ && ignoredSeen_.emplace(name).second) ignored_->emplace_back(name);
    return Frame::kSkipped;
  }

  Frame TextField(std::string* target) {
    if (!target) return Frame::kSkipped;
    target_ = target;
    return Frame::kText;
  }

  ProxyConfig& config_;
  std::vector<std::string>* ignored_;            // the unknown children of the root, when asked for
  std::unordered_set<std::string> ignoredSeen_;  // each named once however often it is given
  XML_Parser parser_;
  std::vector<Frame> open_;       // the elements open at this point, root first
  std::string* target_ = nullptr;  // the field of the open text element
  std::string text_;              // its character data so far
  std::string setting_;           // the name of the open setting element
  bool root_seen_ = false;
  std::string error_;             // a rejection of our own
};

}  // namespace

std::string DecodeXmlConfig(std::string_view document, ProxyConfig& config, std::vector<std::string>* ignored) {
  return Decoder(config, ignored).Decode(document);
}

}  // namespace wsgate::proxy
