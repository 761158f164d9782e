#include "config/fields.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/runtime/settings.h"

namespace config {
namespace {

// The path translators' default: a plain list of one object whose "server" and "node" are empty.
const ConfigValue kOneEmptyTranslator = ConfigList{ConfigObject{{"server", ""}, {"node", ""}}};

// One row per field: the form's order, kinds and defaults as the editor relies on them.
struct Row {
  const char* key;
  const char* type;
  ConfigValue default_value;
};

void ExpectCatalogue(const std::vector<ConfigField>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(got[i].Key, want[i].key);
    EXPECT_STREQ(FieldKindName(got[i].Type), want[i].type);
    EXPECT_EQ(got[i].DefaultValue, want[i].default_value);
    EXPECT_FALSE(got[i].Label.empty());
    EXPECT_FALSE(got[i].Description.empty());
    // The default's kind is how the editor turns text back into a value.
    const ConfigValue& d = got[i].DefaultValue;
    const std::string type = FieldKindName(got[i].Type);
    EXPECT_TRUE((type == "string" || type == "enum") ? d.is<std::string>()
                : type == "bool"                     ? d.is<bool>()
                : type == "int"                      ? d.is<std::int64_t>()
                                                     : d.is<ConfigList>());
    EXPECT_EQ(got[i].Options.empty(), type != "enum");
    EXPECT_EQ(got[i].Secret, IsSecretKey(got[i].Key));
    // Only the tool paths may stay empty, and their empty editors say so.
    const bool tool_path = got[i].Key.find("Path") != std::string::npos ||
                           got[i].Key == "unmappedNodeCache";
    EXPECT_EQ(got[i].Hint, tool_path ? "default" : "");
  }
}

TEST(FieldsTest, ServerCatalogue) {
  ExpectCatalogue(GetServerFields(), {
                                         {"serverPort", "string", "8266"},
                                         {"webUIPort", "string", "8265"},
                                         {"serverIP", "string", "0.0.0.0"},
                                         {"serverBindIP", "bool", false},
                                         {"serverDualStack", "bool", false},
                                         {"handbrakePath", "string", ""},
                                         {"ffmpegPath", "string", ""},
                                         {"mkvpropeditPath", "string", ""},
                                         {"ccextractorPath", "string", ""},
                                         {"openBrowser", "bool", true},
                                         {"auth", "bool", false},
                                         {"authSecretKey", "string", ""},
                                         {"maxLogSizeMB", "int", std::int64_t{10}},
                                     });
}

TEST(FieldsTest, NodeCatalogue) {
  const std::vector<ConfigField> fields = GetNodeFields();
  ExpectCatalogue(fields, {
                              {"nodeName", "string", ""},
                              {"serverURL", "string", ""},
                              {"apiKey", "string", ""},
                              {"nodeType", "enum", "mapped"},
                              {"pathTranslators", "pathTranslators", kOneEmptyTranslator},
                              {"handbrakePath", "string", ""},
                              {"ffmpegPath", "string", ""},
                              {"mkvpropeditPath", "string", ""},
                              {"unmappedNodeCache", "string", ""},
                              {"priority", "int", std::int64_t{-1}},
                              {"maxLogSizeMB", "int", std::int64_t{10}},
                              {"startPaused", "bool", false},
                          });
  EXPECT_EQ(fields[3].Options, (std::vector<std::string>{"mapped", "unmapped"}));
  EXPECT_TRUE(fields[2].Secret);  // apiKey; authSecretKey is the server's only secret
  EXPECT_EQ(fields[1].Description, "URL of Keldo server (e.g., http://localhost:8266)");
  EXPECT_EQ(fields[3].Description, "Check https://docs.keldo.example for more info");
}

// The form's default for the web UI port is the port the programs fall back to.
TEST(FieldsTest, WebUIPortDefaultIsTheProgramsDefault) {
  EXPECT_EQ(GetServerFields()[1].DefaultValue,
            ConfigValue(std::to_string(utils::kDefaultWebUIPort)));
}

// The shared path fields read the same in both forms.
TEST(FieldsTest, SharedPathFieldsMatch) {
  const std::vector<ConfigField> server = GetServerFields();
  const std::vector<ConfigField> node = GetNodeFields();
  for (std::size_t i : {5u, 6u, 7u}) {
    SCOPED_TRACE(server[i].Key);
    EXPECT_EQ(server[i].Key, node[i].Key);
    EXPECT_EQ(server[i].Label, node[i].Label);
    EXPECT_EQ(server[i].Description, node[i].Description);
  }
}

// Given a caller that edits its records, the next call still gives the pristine catalogue.
TEST(FieldsTest, EachCallBuildsFreshRecords) {
  std::vector<ConfigField> first = GetNodeFields();
  first[4].DefaultValue.value = PathTranslatorList{{"/a", "/b"}, {"/c", "/d"}};
  first[3].Options.push_back("other");
  first.pop_back();
  const std::vector<ConfigField> second = GetNodeFields();
  ASSERT_EQ(second.size(), 12u);
  EXPECT_EQ(second[4].DefaultValue, kOneEmptyTranslator);
  EXPECT_EQ(second[3].Options.size(), 2u);
  EXPECT_EQ(FieldsForModule("Keldo_Server").size(), 13u);
  EXPECT_EQ(FieldsForModule("Keldo_Node").size(), 12u);
  EXPECT_EQ(FieldsForModule("Other").size(), 12u);
}

}  // namespace
}  // namespace config
