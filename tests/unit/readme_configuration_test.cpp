// The README's configuration table against the elements the service reads:
// a row for every setting of the table and for every element the decoder
// takes, and no row for one it ignores.
#include "proxy/config/setting_table.h"
#include "proxy/config/xml_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

struct ReadmeRow {
  std::string inside;  // the parent element
  bool optional = false;
};

std::string readReadme() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../README.md";
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The rows of the first table under "## Configuration", by element name.
std::map<std::string, ReadmeRow> configurationRows(const std::string& readme) {
  std::map<std::string, ReadmeRow> rows;
  const auto start = readme.find("\n## Configuration\n");
  if (start == std::string::npos) return rows;
  std::istringstream section(readme.substr(start, readme.find("\n## ", start + 1) - start));
  std::string line;
  bool inTable = false;
  while (std::getline(section, line)) {
    if (!line.starts_with("| `")) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    std::vector<std::string> cells;
    std::istringstream cellStream(line.substr(1));
    for (std::string cell; std::getline(cellStream, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    const std::string inside = cells[1].substr(cells[1].find_first_not_of(" `"));
    const ReadmeRow row{inside.substr(0, inside.find_first_of(" `")), cells[2].starts_with(" optional")};
    // "`key`, `value`" names two elements.
    for (std::size_t tick = cells[0].find('`'); tick != std::string::npos; tick = cells[0].find('`', tick + 1)) {
      const std::size_t end = cells[0].find('`', tick + 1);
      rows[cells[0].substr(tick + 1, end - tick - 1)] = row;
      tick = end;
    }
  }
  return rows;
}

// Whether the decoder takes `element` as a child of the root; a setting
// refuses the empty value, which is taking it too.
bool decoderTakes(const std::string& element) {
  ProxyConfig config;
  std::vector<std::string> ignored;
  DecodeXmlConfig("<c><" + element + "/></c>", config, &ignored);
  return ignored.empty();
}

TEST(ReadmeConfiguration, EveryElementHasARowAndEveryRowAnElement) {
  const auto rows = configurationRows(readReadme());
  ASSERT_GT(rows.size(), 10u) << "the README's configuration table was not found";
  ForEachSettingRow([&](const auto& setting) {
    const auto row = rows.find(std::string(setting.element));
    ASSERT_NE(row, rows.end()) << setting.element << " has no row in the README's configuration table";
    EXPECT_EQ(row->second.inside, "root") << setting.element;
    EXPECT_TRUE(row->second.optional) << setting.element << ": its row does not say it is optional";
  });
  for (const auto& [element, row] : rows) {
    if (row.inside != "root") continue;
    EXPECT_EQ(row.optional, IsSettingElement(element)) << element << ": optional in the README, or a setting";
    EXPECT_TRUE(decoderTakes(element)) << element << " has a README row but is ignored";
  }
}

TEST(ReadmeConfiguration, TheDecoderNamesWhatItIgnores) {
  EXPECT_FALSE(decoderTakes("admin_pasword"));
  EXPECT_FALSE(decoderTakes("param"));  // only inside header_params
  EXPECT_FALSE(decoderTakes("Origins"));
}

}  // namespace
}  // namespace wsgate::proxy
