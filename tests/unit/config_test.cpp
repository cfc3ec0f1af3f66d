#include "proxy/config/config.h"
#include "proxy/config/xml_config.h"
#include "proxy/config/xml_decode.h"
#include "proxy/utils/file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace wsgate::proxy {

bool operator==(const ProxyParams& a, const ProxyParams& b) {
  return a.Key == b.Key && a.Value == b.Value;
}
bool operator==(const ProxyConfig& a, const ProxyConfig& b) {
  return a.AdminServerAddress == b.AdminServerAddress &&
         a.HttpServerAddress == b.HttpServerAddress &&
         a.FcgiServerAddress == b.FcgiServerAddress && a.ScriptFileName == b.ScriptFileName &&
         a.QueryString == b.QueryString && a.HeaderParams == b.HeaderParams &&
         a.Origins == b.Origins;
}
void PrintTo(const ProxyConfig& config, std::ostream* os) {
  *os << ToString(config) << " (origins:";
  for (const auto& origin : config.Origins) *os << " \"" << origin << "\"";
  *os << ")";
}

namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class ConfigFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wsgate-config-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& content, const std::string& name = "config.xml") {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

struct DocumentCase {
  std::string name;
  std::string document;
  ProxyConfig expected;  // compared when error is empty
  std::string error;
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class Documents : public ConfigFiles, public testing::WithParamInterface<DocumentCase> {};

TEST_P(Documents, DecodeToTheRecordOrTheError) {
  const DocumentCase& c = GetParam();
  const LoadedConfig loaded = ParseXmlConfig(Write(c.document));
  EXPECT_EQ(loaded.error, c.error);
  if (c.error.empty()) {
    ASSERT_TRUE(loaded.config);
    EXPECT_EQ(*loaded.config, c.expected);
  } else {
    EXPECT_FALSE(loaded.config);
  }
}

ProxyConfig Origins(OrignList origins) {
  ProxyConfig config;
  config.Origins = std::move(origins);
  return config;
}
ProxyConfig Admin(std::string address) {
  ProxyConfig config;
  config.AdminServerAddress = std::move(address);
  return config;
}
ProxyConfig Params(std::vector<ProxyParams> params) {
  ProxyConfig config;
  config.HeaderParams = std::move(params);
  return config;
}
DocumentCase Fails(std::string name, std::string document, std::string error) {
  return {std::move(name), std::move(document), {}, std::move(error)};
}

const ProxyConfig kFull = {
    .AdminServerAddress = "127.0.0.1:6380",
    .HttpServerAddress = ":8080",
    .FcgiServerAddress = "127.0.0.1:9000",
    .ScriptFileName = "/srv/app.php",
    .QueryString = "a=1&b=2",
    .HeaderParams = {{"SERVER_NAME", "gate"}, {"APP_ENV", "prod"}},
    .Origins = {"https://a.example", "http://b.example:8080"},
    .Extra = {},
};

INSTANTIATE_TEST_SUITE_P(
    Records, Documents,
    testing::Values(
        DocumentCase{"AllFields",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<config>\n"
                     "  <admin_server>127.0.0.1:6380</admin_server>\n"
                     "  <http_server>:8080</http_server>\n"
                     "  <fcgi_server>127.0.0.1:9000</fcgi_server>\n"
                     "  <script_filename>/srv/app.php</script_filename>\n"
                     "  <query_string>a=1&amp;b=2</query_string>\n"
                     "  <header_params>\n"
                     "    <param><key>SERVER_NAME</key><value>gate</value></param>\n"
                     "    <param><value>prod</value><key>APP_ENV</key></param>\n"
                     "  </header_params>\n"
                     "  <origins>HTTPS://A.example,http://b.EXAMPLE:8080</origins>\n"
                     "</config>\n",
                     kFull, ""},
        DocumentCase{"AnyRootNameAndUtf8Bom",
                     "\xef\xbb\xbf<anything-at-all><admin_server>x</admin_server></anything-at-all>",
                     Admin("x"), ""},
        DocumentCase{"LowerCaseDeclaredEncoding",
                     "<?xml version='1.0' encoding='utf-8' standalone='yes'?><c/>", {}, ""},
        DocumentCase{"BlanksKept", "<c><admin_server> a\t\r\n b </admin_server></c>",
                     Admin(" a\t\n b "), ""},
        DocumentCase{"EntitiesAndCdata",
                     "<c><admin_server>&lt;&#x41;&#66;&quot;&apos;<![CDATA[<&>]]></admin_server></c>",
                     Admin("<AB\"'<&>"), ""},
        DocumentCase{"NestedElementsCommentsAndInstructionsLeftOut",
                     "<c><admin_server>a<x>b<y>c</y></x>d<!-- e -->f<?pi g?>h</admin_server></c>",
                     Admin("adfh"), ""},
        DocumentCase{"AttributesIgnored",
                     "<c admin_server='no'><admin_server value='no'>yes</admin_server></c>",
                     Admin("yes"), ""},
        DocumentCase{"NamesAreCaseSensitiveAndOnlyRootChildrenCount",
                     "<c><Admin_Server>x</Admin_Server><deep><admin_server>y</admin_server></deep>"
                     "<param><key>k</key></param><key>k</key></c>",
                     {}, ""},
        DocumentCase{"LaterTextElementWins",
                     "<c><admin_server>first</admin_server><admin_server>second</admin_server></c>",
                     Admin("second"), ""},
        DocumentCase{"EmptyElementClearsEarlierValue",
                     "<c><admin_server>first</admin_server><admin_server/></c>", Admin(""), ""},
        DocumentCase{"EveryParamOfEveryHeaderParamsInOrder",
                     "<c><header_params><param><key>a</key><value>1</value></param>"
                     "<param><key>b</key><value>2</value></param></header_params>"
                     "<admin_server>x</admin_server>"
                     "<header_params><param><key>c</key><value>3</value></param>"
                     "<param><key>d</key><value>4</value></param></header_params></c>",
                     [] {
                       ProxyConfig config = Params({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
                       config.AdminServerAddress = "x";
                       return config;
                     }(),
                     ""},
        DocumentCase{"ParamFieldsMissingRepeatedOrNested",
                     "<c><header_params>text<other><param><key>no</key></param></other>"
                     "<param/><param><key>a</key><key>b</key><value>v<x>w</x></value></param>"
                     "</header_params></c>",
                     Params({{"", ""}, {"b", "v"}}), ""},
        DocumentCase{"OriginsLowerCasedAndSplit", "<c><origins>One,TWO</origins></c>",
                     Origins({"one", "two"}), ""},
        DocumentCase{"OriginsLowerCasedBeyondAscii",
                     "<c><origins>HTTPS://\xc3\x89" "COLE.FR,http://\xce\x91\xce\x98\xce\x97\xce\x9d\xce\x91.gr</origins></c>",
                     Origins({"https://\xc3\xa9" "cole.fr", "http://\xce\xb1\xce\xb8\xce\xb7\xce\xbd\xce\xb1.gr"}), ""},
        DocumentCase{"OriginsFromCharacterReference", "<c><origins>https://&#xC9;cole.fr</origins></c>",
                     Origins({"https://\xc3\xa9" "cole.fr"}), ""},
        DocumentCase{"OriginsNotTrimmed", "<c><origins>a, b,,c,</origins></c>",
                     Origins({"a", " b", "", "c", ""}), ""},
        DocumentCase{"EmptyOriginsIsOneEmptyEntry", "<c><origins></origins></c>", Origins({""}), ""},
        DocumentCase{"SelfClosedOriginsIsOneEmptyEntry", "<c><origins/></c>", Origins({""}), ""},
        DocumentCase{"NoOriginsIsEmptyList", "<c><admin_server>x</admin_server></c>", Admin("x"), ""},
        DocumentCase{"SecondOriginsReplacesFirst",
                     "<c><origins>a,b,c</origins><origins>D</origins></c>", Origins({"d"}), ""},
        DocumentCase{"NestedTextNotInOrigins", "<c><origins>a<x>,b</x>,c</origins></c>",
                     Origins({"a", "c"}), ""},
        DocumentCase{"InternalEntityResolvedExternalNeverRead",
                     "<!DOCTYPE c [<!ENTITY name \"gate\"><!ENTITY secret SYSTEM \"/etc/passwd\">]>"
                     "<c><admin_server>&name;[&secret;]</admin_server></c>",
                     Admin("gate[]"), ""},
        DocumentCase{"NothingAfterTheRootIsRead",
                     "<c><admin_server>x</admin_server></c><admin_server>y</admin_server>&bad; <<",
                     Admin("x"), ""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Errors, Documents,
    testing::Values(
        Fails("Blank", " \n\t\r\n ", "EOF"),
        Fails("DeclarationOnly", "<?xml version=\"1.0\"?>\n", "EOF"),
        Fails("CommentOnly", "<!-- nothing -->", "EOF"),
        Fails("OtherEncoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c/>",
              "xml: unsupported encoding \"ISO-8859-1\"; only UTF-8 is supported"),
        Fails("OtherEncodingEvenIfBytesAreAscii",
              "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><c><admin_server>x</admin_server></c>",
              "xml: unsupported encoding \"US-ASCII\"; only UTF-8 is supported"),
        Fails("OtherVersion", "<?xml version=\"1.1\"?><c/>",
              "xml: unsupported version \"1.1\"; only version 1.0 is supported"),
        Fails("Utf16ByteOrderMark", std::string("\xff\xfe<\0c\0/\0>\0", 10),
              "XML syntax error on line 1: invalid UTF-8"),
        Fails("InvalidUtf8", "<c>\n<origins>\xff</origins></c>",
              "XML syntax error on line 2: not well-formed (invalid token)"),
        Fails("MismatchedTag", "<c>\n<admin_server>x</admin>\n</c>",
              "XML syntax error on line 2: mismatched tag"),
        Fails("Unclosed", "<c>\n<admin_server>x</admin_server>\n", "XML syntax error on line 3: unexpected EOF"),
        Fails("UndefinedEntity", "<c>\n\n<admin_server>&nbsp;</admin_server></c>",
              "XML syntax error on line 3: undefined entity"),
        Fails("TextBeforeRoot", "text<c/>", "XML syntax error on line 1: not well-formed (invalid token)")),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigFiles, MissingDirectoryOrEmptyFileIsNotFound) {
  for (const std::string& path :
       {std::string(), (dir_ / "missing.xml").string(), dir_.string(), Write("", "empty.xml")}) {
    const LoadedConfig loaded = ParseXmlConfig(path);
    EXPECT_FALSE(loaded.config) << path;
    EXPECT_EQ(loaded.error, "not found configure xml file") << path;
  }
}

TEST_F(ConfigFiles, UnreadableFileGivesTheOpenError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any file";
  const std::string path = Write("<c/>");
  fs::permissions(path, fs::perms::none);
  EXPECT_EQ(ParseXmlConfig(path).error, "open " + path + ": Permission denied");
}

TEST_F(ConfigFiles, AFileOverTheBoundIsRefusedUnread) {
  // Holes past a valid document: only the size is looked at.
  const std::string path = Write("<c/>");
  fs::resize_file(path, kMaxConfigFileBytes + 1);
  EXPECT_EQ(ParseXmlConfig(path).error, fmt::format("configure xml file {} is {} bytes, more than the {} taken", path,
                                                    kMaxConfigFileBytes + 1, kMaxConfigFileBytes));
  // At the bound it is read: what follows the root's end is not looked at.
  fs::resize_file(path, kMaxConfigFileBytes);
  const LoadedConfig atTheBound = ParseXmlConfig(path);
  EXPECT_TRUE(atTheBound.config) << atTheBound.error;
}

TEST_F(ConfigFiles, GetFileSize) {
  const FileSize file = GetFileSize(Write("12345"));
  EXPECT_EQ(file.size, 5);
  EXPECT_EQ(file.error, "");
  EXPECT_EQ(GetFileSize(dir_.string()).error, "target file " + dir_.string() + " is not file");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(GetFileSize(missing).error, "stat " + missing + ": No such file or directory");
}

TEST(ConfigRecord, PrintsLikeTheStartUpLine) {
  ProxyConfig only_admin = Admin("127.0.0.1:6380");
  only_admin.Origins = {"*"};
  EXPECT_EQ(ToString(only_admin),
            "&{AdminServerAddress:127.0.0.1:6380 HttpServerAddress: FcgiServerAddress: "
            "ScriptFileName: QueryString: HeaderParams:[] Origins:[*]}");
  EXPECT_EQ(ToString(kFull),
            "&{AdminServerAddress:127.0.0.1:6380 HttpServerAddress::8080 "
            "FcgiServerAddress:127.0.0.1:9000 ScriptFileName:/srv/app.php QueryString:a=1&b=2 "
            "HeaderParams:[{Key:SERVER_NAME Value:gate} {Key:APP_ENV Value:prod}] "
            "Origins:[https://a.example http://b.example:8080]}");
  EXPECT_EQ(ToString(Origins({""})), ToString(ProxyConfig{}));
}

}  // namespace
}  // namespace wsgate::proxy

namespace wsgate::proxy {
namespace {

TEST(IgnoredElements, EachUnknownChildOfTheRootIsNamedOnceInDocumentOrder) {
  struct Case {
    std::string document;
    std::vector<std::string> ignored;
  };
  const std::string longName(100'000, 'n');
  const Case cases[] = {
      {"<c><admin_server>x</admin_server><origins>*</origins></c>", {}},
      {"<c><admin_pasword>s3cret</admin_pasword></c>", {"admin_pasword"}},
      {"<c><b/><a/><b/><fcgi_timeout>5</fcgi_timeout><a><z/></a></c>", {"b", "a"}},
      // Children of known and unknown elements belong to their parent.
      {"<c><header_params><param><key>K</key><value>V</value><extra/></param><stray/></header_params>"
       "<unknown><admin_pasword/></unknown></c>",
       {"unknown"}},
      {"<c><Admin_Server>x</Admin_Server><fcgi:timeout>5</fcgi:timeout><école/></c>",
       {"Admin_Server", "fcgi:timeout", "école"}},
      {"<c><" + longName + "/></c>", {longName}},
      // Nothing after the root is read.
      {"<c/><late/>", {}},
  };
  for (const Case& c : cases) {
    ProxyConfig config;
    std::vector<std::string> ignored;
    EXPECT_EQ(DecodeXmlConfig(c.document, config, &ignored), "") << c.document.substr(0, 200);
    EXPECT_EQ(ignored, c.ignored) << c.document.substr(0, 200);
  }
}

}  // namespace
}  // namespace wsgate::proxy
