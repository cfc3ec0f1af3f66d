#pragma once
#include "proxy/config/config.h"

#include <string_view>

namespace wsgate::proxy {

// Decodes the character data of an `origins` element: lower-cased in all
// scripts and split at every comma. Entries are not trimmed, so an empty text
// gives one empty entry.
OrignList DecodeOrignList(std::string_view text);

}  // namespace wsgate::proxy
