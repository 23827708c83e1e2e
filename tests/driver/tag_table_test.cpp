// Tests of the framework's special tag table: lookups for validation and the
// import tree the host browses.
#include "driver/tag_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/hvalue.h"
#include "resources/strings.h"
#include "runtime/refcount.h"

using testing::ElementsAre;

namespace {

// ------------------------------------------------------------------ table

TEST(SpecialTagTable, GroupsHoldTheirTagsInOrder) {
    auto table = SpecialTagTable();
    ASSERT_EQ(table.size(), 71u);
    std::vector<size_t> perGroup(6, 0);
    uint32_t lastGroup = 0;
    for (const SpecialTag& tag : table) {
        EXPECT_GE(tag.group, lastGroup) << tag.tagName;
        lastGroup = tag.group;
        ++perGroup.at(tag.group);
        EXPECT_STREQ(tag.displayName, tag.tagName);
        EXPECT_EQ(tag.n1, -1) << tag.tagName;
        EXPECT_EQ(tag.n2, 0) << tag.tagName;
        EXPECT_EQ(tag.elements.size(), tag.blockSize) << tag.tagName;
        if (tag.descriptionId != 0) {
            EXPECT_NE(ResourceString(tag.descriptionId), nullptr) << tag.tagName;
        }
    }
    EXPECT_THAT(perGroup, ElementsAre(0u, 4u, 7u, 2u, 49u, 9u));
    EXPECT_STREQ(table[0].tagName, "IO.LumoxEvent");
    EXPECT_STREQ(table[13].tagName, "IO.Type");
    EXPECT_STREQ(table[61].tagName, "IO.RAS.CommandTimeoutSec");
    EXPECT_STREQ(table[70].tagName, "IO.Stats.Partial.TimeDisconnectedSeconds");
}

TEST(SpecialTagTable, DescriptionsComeFromTheStringTable) {
    const struct {
        const char* name;
        const char* description;
    } cases[] = {
        {"IO.PhysicalLayerStatus", "Reports the status of the physical layer"},
        {"IO.Ethernet.IPSwitch", "Toggles the active IP (primary <-> backup)"},
        {"IO.TimeoutMs", "Defines the physical layer timeout (in milliseconds; 1 second = 1000)."},
        {"IO.Ethernet.ListenPort", "Number of the IP Port used by the driver to listen to connections."},
    };
    for (const auto& c : cases) {
        const SpecialTag* tag = FindSpecialTagByName(c.name);
        ASSERT_NE(tag, nullptr) << c.name;
        ASSERT_NE(ResourceString(tag->descriptionId), nullptr) << c.name;
        EXPECT_STREQ(ResourceString(tag->descriptionId), c.description);
    }
    EXPECT_EQ(FindSpecialTagByName("IO.Stats.Total.BytesSent")->descriptionId, 0u);
}

// ----------------------------------------------------------- validation

struct Numbers {
    int16_t n3, n4;
    uint16_t blockSize;
    uint8_t type;
    uint32_t access;
};

TEST(SpecialTagLookup, ByNameFillsTheDefinitionInAnyLetterCase) {
    const struct {
        const wchar_t* name;
        Numbers expected;
    } cases[] = {
        {L"IO.WorkOnline", {0, 4, 0, HV_I32, 0}},
        {L"io.workONLINE", {0, 4, 0, HV_I32, 0}},
        {L"IO.SetConfigurationParameters", {0, 3, 0, HV_VALUE, TAG_ACCESS_NOT_READABLE}},
        {L"IO.LumoxEvent", {0, 1, 4, HV_VALUE, TAG_ACCESS_NOT_WRITABLE}},
        {L"IO.Stats.Total.TimeConnectedSeconds", {0, 1002, 0, HV_R64, TAG_ACCESS_NOT_WRITABLE}},
        {L"IO.TAPI.PhoneNumber", {0, 5, 0, HV_STR, 0}},  // the parameter, not the modem tag
        {L"IO.TAPI.Dial", {3, 1, 0, HV_VALUE, TAG_ACCESS_NOT_READABLE}},
        {L"IO.Ethernet.IPSelect", {4, 0, 0, HV_I32, 0}},
        {L"IO.Log.Enable", {0, 5, 0, HV_I32, 0}},
    };
    for (const auto& c : cases) {
        TagDefinition d{};
        d.type = HV_VALUE;
        d.n1 = 7;
        d.access = 3;
        ASSERT_EQ(SpecialTagLookupByName(c.name, &d), S_OK);
        TagDefinition copy = d;  // packed fields, read through a copy
        int16_t n1 = copy.n1, n2 = copy.n2, n3 = copy.n3, n4 = copy.n4;
        uint16_t blockSize = copy.blockSize;
        uint32_t access = copy.access;
        EXPECT_EQ(n1, -1);
        EXPECT_EQ(n2, 0);
        EXPECT_EQ(n3, c.expected.n3);
        EXPECT_EQ(n4, c.expected.n4);
        EXPECT_EQ(blockSize, c.expected.blockSize);
        EXPECT_EQ(copy.type, c.expected.type);
        EXPECT_EQ(access, c.expected.access);
    }
}

TEST(SpecialTagLookup, UnknownNamesFailAndLeaveTheDefinition) {
    for (const wchar_t* name : {L"IO.NoSuchTag", L"", L"IO.WorkOnline ", L"Fins.PlcType"}) {
        TagDefinition d{};
        d.n1 = 12;
        EXPECT_EQ(SpecialTagLookupByName(name, &d), E_FAIL);
        int16_t n1 = d.n1;
        EXPECT_EQ(n1, 12);
    }
    TagDefinition d{};
    EXPECT_EQ(SpecialTagLookupByName(nullptr, &d), E_FAIL);
    EXPECT_EQ(SpecialTagLookupByName(L"IO.WorkOnline", nullptr), E_FAIL);
}

TEST(SpecialTagLookup, NumericCheckMatchesBlockSizes) {
    const struct {
        int16_t n1, n2, n3, n4;
        uint16_t blockSize;
        HRESULT expected;
    } cases[] = {
        {-1, 0, 0, 1, 4, S_OK},       // event block
        {-1, 0, 0, 1, 0, E_FAIL},     // the block without block size
        {-1, 0, 0, 3, 0, S_OK},       // any block size
        {-1, 0, 0, 3, 12, S_OK},
        {-1, 0, 0, 4, 0, S_OK},
        {-1, 0, 0, 4, 1, E_FAIL},     // a single value with a block size
        {-1, 0, 0, 5, 0, S_OK},
        {-1, 0, 0, 1103, 0, S_OK},
        {-1, 0, 3, 5, 0, S_OK},       // modem baud rate
        {-1, 0, 4, 1, 0, S_OK},
        {-1, 0, 2, 0, 0, E_FAIL},     // no such entry
        {-1, 0, 0, 6, 0, E_FAIL},
        {-1, 1, 0, 4, 0, E_FAIL},
        {0, 0, 0, 4, 0, E_FAIL},
    };
    for (const auto& c : cases) {
        TagDefinition d{};
        d.n1 = c.n1;
        d.n2 = c.n2;
        d.n3 = c.n3;
        d.n4 = c.n4;
        d.blockSize = c.blockSize;
        d.type = HV_VALUE;
        EXPECT_EQ(SpecialTagNumericCheck(d), c.expected) << c.n1 << "," << c.n2 << "," << c.n3 << "," << c.n4
                                                         << " block " << c.blockSize;
        EXPECT_EQ(d.type, HV_VALUE);
    }
}

TEST(SpecialTagLookup, LaterEntriesWinEachKey) {
    const SpecialTag* pair = FindSpecialTagByNumber(0, 5);
    ASSERT_NE(pair, nullptr);
    EXPECT_STREQ(pair->tagName, "IO.RAS.CommandTimeoutSec");
    const SpecialTag* modem = FindSpecialTagByNumber(3, 0);
    ASSERT_NE(modem, nullptr);
    EXPECT_STREQ(modem->tagName, "IO.TAPI.PhoneNumber");
    EXPECT_EQ(modem->group, SpecialTagGroup_Modem);
    EXPECT_EQ(FindSpecialTagByName("IO.TAPI.PHONENUMBER")->group, SpecialTagGroup_Parameters);
}

TEST(SpecialTagLookup, LogSettingNames) {
    EXPECT_TRUE(IsLogSettingName("IO.Log.Enable"));
    EXPECT_TRUE(IsLogSettingName("io.log.filename"));
    EXPECT_FALSE(IsLogSettingName("IO.Log"));
    EXPECT_FALSE(IsLogSettingName("IO.Log.Enabled"));
    EXPECT_FALSE(IsLogSettingName(nullptr));
}

TEST(SpecialTagLookupConcurrency, ThreadsLookUpAtOnce) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 200; ++i) {
                TagDefinition d{};
                if (SpecialTagLookupByName(t % 2 ? L"io.workonline" : L"IO.Stats.Partial.BytesRecv", &d) != S_OK)
                    ++failures;
                d.n1 = -1;
                d.n2 = 0;
                d.n3 = 0;
                d.n4 = 4;
                d.blockSize = 0;
                if (SpecialTagNumericCheck(d) != S_OK) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------- import tree

struct Node {
    uint32_t kind = 0;
    std::string name, description, tagString;
    uint32_t access = 0, blockSizeOrIndex = 0;
    bool sizeOk = false, reservedZero = false;
    std::vector<std::unique_ptr<Node>> children;
};

std::atomic<int> g_liveCallbacks{0};

// Records what the driver adds; refuses items whose name is in the refuse set.
class RecordingCallback : public CInterfaceImpl<IIOImportCallback> {
public:
    RecordingCallback(Node* node, const std::set<std::string>* refuse) : m_node(node), m_refuse(refuse) {
        ++g_liveCallbacks;
    }
    ~RecordingCallback() override { --g_liveCallbacks; }

    HRESULT HALVORN_COMCALL AddItem(const ImportItem* item, IIOImportCallback** child, uint32_t) override {
        std::string name = item->name ? item->name : "";
        if (m_refuse->count(name)) return E_FAIL;
        auto node = std::make_unique<Node>();
        node->kind = item->kind;
        node->name = name;
        node->description = item->description ? item->description : "<null>";
        node->tagString = item->tagString ? item->tagString : "";
        node->access = item->access;
        node->blockSizeOrIndex = item->blockSizeOrIndex;
        node->sizeOk = item->size == sizeof(ImportItem);
        node->reservedZero = item->reserved1 == 0 && item->reserved2 == 0 && item->reserved4 == 0;
        for (uint8_t b : item->reserved3) node->reservedZero = node->reservedZero && b == 0;
        for (uint8_t b : item->reserved5) node->reservedZero = node->reservedZero && b == 0;
        if (child) *child = new RecordingCallback(node.get(), m_refuse);
        m_node->children.push_back(std::move(node));
        return S_OK;
    }

private:
    Node* m_node;
    const std::set<std::string>* m_refuse;
};

class ImportTreeTest : public testing::Test {
protected:
    Node* Import() {
        auto callback = RefPtr<RecordingCallback>::Adopt(new RecordingCallback(&root, &refuse));
        EXPECT_EQ(ImportSpecialTags(callback.Get()), S_OK);
        callback.Reset();
        EXPECT_EQ(g_liveCallbacks.load(), 0);  // every child callback was released
        return &root;
    }
    static std::vector<std::string> ChildNames(const Node& node) {
        std::vector<std::string> names;
        for (const auto& child : node.children) names.push_back(child->name);
        return names;
    }

    Node root;
    std::set<std::string> refuse;
};

TEST_F(ImportTreeTest, LumoxFolderHoldsFiveGroupsAnd71Tags) {
    Node* tree = Import();
    ASSERT_EQ(tree->children.size(), 1u);
    const Node& lumox = *tree->children[0];
    EXPECT_EQ(lumox.kind, static_cast<uint32_t>(IMPORT_KIND_FOLDER));
    EXPECT_EQ(lumox.name, "Lumox");
    EXPECT_EQ(lumox.description, "Lumox specific tags");
    ASSERT_THAT(ChildNames(lumox), ElementsAre("General", "Modem", "Ethernet", "Parameters", "Statistics"));
    const char* descriptions[] = {"General Tags", "Tags that control the Modem interface",
                                  "Tags that control the Ethernet interface",
                                  "Configuration parameters for the Lumox (modifyable when the driver is offline)", ""};
    const size_t counts[] = {4, 7, 2, 49, 9};
    size_t tags = 0;
    for (size_t g = 0; g < 5; ++g) {
        const Node& folder = *lumox.children[g];
        EXPECT_EQ(folder.kind, static_cast<uint32_t>(IMPORT_KIND_FOLDER));
        EXPECT_EQ(folder.description, descriptions[g]);
        EXPECT_EQ(folder.children.size(), counts[g]) << folder.name;
        for (const auto& tag : folder.children) {
            EXPECT_TRUE(tag->sizeOk && tag->reservedZero) << tag->name;
            EXPECT_EQ(tag->tagString, tag->name);
            EXPECT_EQ(tag->access, SpecialTagAccess(*FindSpecialTagByName(tag->name.c_str()))) << tag->name;
            ++tags;
        }
    }
    EXPECT_EQ(tags, 71u);
    const Node& parameters = *lumox.children[3];
    EXPECT_EQ(parameters.children[27]->name, "IO.TAPI.PhoneNumber");
    EXPECT_EQ(parameters.children[27]->kind, static_cast<uint32_t>(IMPORT_KIND_TAG));
    const Node& statistics = *lumox.children[4];
    EXPECT_EQ(statistics.children[0]->description, "");
    EXPECT_EQ(statistics.children[0]->access, TAG_ACCESS_NOT_WRITABLE);
}

TEST_F(ImportTreeTest, EventBlockCarriesItsElements) {
    Node* tree = Import();
    const Node& general = *tree->children[0]->children[0];
    const Node& events = *general.children[0];
    EXPECT_EQ(events.kind, static_cast<uint32_t>(IMPORT_KIND_BLOCK));
    EXPECT_EQ(events.name, "IO.LumoxEvent");
    EXPECT_EQ(events.tagString, "IO.LumoxEvent");
    EXPECT_EQ(events.blockSizeOrIndex, 4u);
    EXPECT_EQ(events.access, TAG_ACCESS_NOT_WRITABLE);
    ASSERT_THAT(ChildNames(events), ElementsAre("EventType", "EventSource", "ErrorNumber", "EventDescription"));
    for (uint32_t i = 0; i < 4; ++i) {
        const Node& element = *events.children[i];
        EXPECT_EQ(element.kind, static_cast<uint32_t>(IMPORT_KIND_ELEMENT));
        EXPECT_EQ(element.blockSizeOrIndex, i);
        EXPECT_EQ(element.tagString, "");
        EXPECT_TRUE(element.sizeOk && element.reservedZero);
    }
    EXPECT_EQ(events.children[0]->description, "The type of event:  0 = information;  1 = warning;  2 = error");
    const Node& workOnline = *general.children[3];
    EXPECT_EQ(workOnline.kind, static_cast<uint32_t>(IMPORT_KIND_TAG));
    EXPECT_EQ(workOnline.access, 0u);
    EXPECT_EQ(workOnline.blockSizeOrIndex, 0u);
    EXPECT_EQ(workOnline.description, "Sets the physical layer online/offline");
}

TEST_F(ImportTreeTest, RefusedItemsLoseTheirContents) {
    refuse = {"Modem", "IO.LumoxEvent"};
    Node* tree = Import();
    const Node& lumox = *tree->children[0];
    EXPECT_THAT(ChildNames(lumox), ElementsAre("General", "Ethernet", "Parameters", "Statistics"));
    EXPECT_THAT(ChildNames(*lumox.children[0]),
                ElementsAre("IO.PhysicalLayerStatus", "IO.SetConfigurationParameters", "IO.WorkOnline"));
    EXPECT_EQ(lumox.children[1]->children.size(), 2u);
}

TEST_F(ImportTreeTest, RefusedRootAddsNothingMore) {
    refuse = {"Lumox"};
    Node* tree = Import();
    EXPECT_TRUE(tree->children.empty());
    EXPECT_EQ(ImportSpecialTags(nullptr), E_POINTER);
}

}  // namespace
