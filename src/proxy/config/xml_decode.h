#pragma once
#include "proxy/config/config.h"

#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

// Decodes a UTF-8 XML 1.0 document into `config`. The root may have any name;
// its children fill the fields by exact element name, with their character
// data as written (entities resolved, blanks kept); other elements and all
// attributes are ignored. A repeated field takes its last value; every `param`
// of every `header_params` is appended. Nothing after the root's end is read.
// Returns the error text, empty on success: "EOF" when there is no root
// element, otherwise a text that names the line. When `ignored` is given, it
// receives the name of each child of the root that is neither a field nor a
// setting, once, in document order (a misspelt element goes unnoticed otherwise).
std::string DecodeXmlConfig(std::string_view document, ProxyConfig& config,
                            std::vector<std::string>* ignored = nullptr);

}  // namespace wsgate::proxy
