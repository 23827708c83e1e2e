// A FINS protocol host wired to a PLC model: the host's physical layer is a
// FakeLayer whose exchanges hand every sent frame to a FinsResponder and feed
// its answer back through the layer's bytes, so IORead / IOWrite run real
// exchanges through the codec and the reply readers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "fins/fins_factory.h"
#include "fins/fins_host.h"
#include "sim/fins_responder.h"
#include "tests/support/fake_layer.h"
#include "tests/support/temp_log.h"
#include "tests/support/values.h"

namespace fins_test {

using Bytes = std::vector<uint8_t>;

class TestFinsHost : public CFINSHost {
public:
    explicit TestFinsHost(CIOFactory* factory) : CFINSHost(factory) {}
    RefPtr<FakeLayer> layer;

protected:
    HRESULT CreateLayer(IIOInterface** out) override {
        *out = layer.Get();
        if (!layer) return E_FAIL;
        layer->AddRef();
        return S_OK;
    }
};

struct Channel {
    const char* name;
    const char* type;
    const char* transport;
};
constexpr Channel kUdp{"Udp", "Ethernet", "UDP"};
constexpr Channel kSerial{"HostLinkSerial", "Serial", "UDP"};
constexpr Channel kTcp{"HostLinkTcp", "Ethernet", "TCP"};

class FinsHostTest : public ::testing::Test {
protected:
    // Builds the instance and its host; configure adds keys to the settings.
    void Create(const Channel& channel, finsim::PlcFamily family = finsim::PlcFamily::CSCJ,
                const std::function<void(CConfigData&)>& configure = nullptr) {
        // A host released later would close the log the new one opened.
        TearDown();
        plc.emplace(family);
        responder.emplace(*plc);
        factory = RefPtr<CIOFactory>::Adopt(CreateFinsFactory(log.Globals()));
        ASSERT_TRUE(factory);
        CConfigData c(log.Globals());
        c.SetBool("IO.Log.Enable", 1);
        c.SetString("IO.Log.Filename", log.Path().c_str());
        c.SetString("IO.Type", channel.type);
        c.SetString("IO.Ethernet.Transport", channel.transport);
        c.SetNumber("Fins.PlcType", family == finsim::PlcFamily::CV ? 1 : 0);
        c.SetNumber("Fins.AddressListSize", 2);
        c.SetString("Fins.AddressList.0", "0.0.0");
        c.SetString("Fins.AddressList.1", "1.2.3");
        if (configure) configure(c);
        settings = HValueRef::Create();
        ASSERT_TRUE(c.Save(settings.Get()));
        factory->SetSettingsHandle(settings.Get());
        host = RefPtr<TestFinsHost>::Adopt(new TestFinsHost(factory.Get()));
        host->layer = layer;
        layer->SetSendReceive([this](ByteBuffer* request, ByteBuffer* reply) { return Exchange(request, reply); });
    }
    void Start(const Channel& channel, finsim::PlcFamily family = finsim::PlcFamily::CSCJ,
               const std::function<void(CConfigData&)>& configure = nullptr) {
        Create(channel, family, configure);
        ASSERT_EQ(host->GoOnline(true), S_OK);
    }
    void TearDown() override {
        if (host) host->GoOffline();
        host.Reset();
        factory.Reset();
    }

    HRESULT Exchange(ByteBuffer* request, ByteBuffer* reply) {
        Bytes frame(request->Data(), request->Data() + request->Length());
        sent.push_back(frame);
        std::vector<Bytes> answers(1);
        if (rawHostLinkReply) {
            answers[0].assign(rawHostLinkReply->begin(), rawHostLinkReply->end());
        } else if (!frame.empty() && frame[0] == '@') {
            answers[0] = responder->AnswerHostLink(frame.data(), frame.size());
        } else {
            answers = responder->AnswerDatagrams(frame.data(), frame.size());
            if (mutateDatagram && !answers.empty()) mutateDatagram(answers.back());
        }
        // Input that came first arrives as a datagram of its own on a datagram channel.
        layer->QueueInput(inputBefore);
        inputBefore.clear();
        for (const Bytes& answer : answers) layer->QueueInput(answer);
        return host->IOReceiveBuffer(*reply, *request);
    }

    static IORequest Request(int n1, int n2, int n3, int n4, uint16_t count = 1, uint16_t index = 0) {
        IORequest r{};
        r.version = 6;
        r.count = count;
        r.index = index;
        r.blockSize = count;
        r.n1 = static_cast<int16_t>(n1);
        r.n2 = static_cast<int16_t>(n2);
        r.n3 = static_cast<int16_t>(n3);
        r.n4 = static_cast<int16_t>(n4);
        return r;
    }
    HRESULT Read(IORequest r) {
        value = HValueRef::Create();
        r.service = r.count > 1 ? 9 : 5;
        return host->IORead(&r, value.Get());
    }
    HRESULT Write(IORequest r, HVALUE v) {
        r.service = r.count > 1 ? 10 : 6;
        return host->IOWrite(&r, v);
    }

    // "U16 4660", "I32 -1", "R32 1.5", "STR abc", "U8 1": element i of the last read.
    std::string Element(uint32_t i) const {
        HVALUE item = nullptr;
        if (!hvGetElem(value.Get(), i, &item)) return "none";
        HValueRef hold = HValueRef::Adopt(item);
        char text[128];
        unsigned type = hvGetType(item);
        int32_t si = 0;
        uint32_t ui = 0;
        double r = 0;
        const char* s = nullptr;
        switch (type) {
            case HV_I16: hvGetI32(item, &si); std::snprintf(text, sizeof text, "I16 %d", si); break;
            case HV_I32: hvGetI32(item, &si); std::snprintf(text, sizeof text, "I32 %d", si); break;
            case HV_U8: hvGetU32(item, &ui); std::snprintf(text, sizeof text, "U8 %u", ui); break;
            case HV_U16: hvGetU32(item, &ui); std::snprintf(text, sizeof text, "U16 %u", ui); break;
            case HV_U32: hvGetU32(item, &ui); std::snprintf(text, sizeof text, "U32 %u", ui); break;
            case HV_R32: hvGetR64(item, &r); std::snprintf(text, sizeof text, "R32 %g", r); break;
            case HV_STR: hvGetStr(item, &s); return std::string("STR ") + (s ? s : "");
            default: std::snprintf(text, sizeof text, "type %u", type); break;
        }
        return text;
    }

    uint16_t Dm(uint32_t address) const {
        uint16_t w = 0;
        plc->ReadWord(0x82, address, &w);
        return w;
    }
    // The FINS bytes of the last command (Host Link frames decoded).
    Bytes LastFins() const {
        if (sent.empty()) return {};
        const Bytes& f = sent.back();
        if (f.empty() || f[0] != '@') return f;
        Bytes out;
        for (size_t k = 6; k + 4 < f.size(); k += 2) {
            out.push_back(static_cast<uint8_t>(fins::HexDigitValue(f[k]) * 16 + fins::HexDigitValue(f[k + 1])));
        }
        return out;
    }
    // The command bytes after the 10-byte header.
    Bytes LastCommand() const {
        Bytes f = LastFins();
        return f.size() > 10 ? Bytes(f.begin() + 10, f.end()) : Bytes{};
    }
    bool Logged(const std::string& text) const {
        for (const std::string& m : log.MessagesIn("DRIVER"))
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    size_t CountLogged(const std::string& text) const {
        size_t n = 0;
        for (const std::string& m : log.MessagesIn("DRIVER"))
            if (m.find(text) != std::string::npos) ++n;
        return n;
    }

    testing_support::TempLog log;
    std::optional<finsim::PlcModel> plc;
    std::optional<finsim::FinsResponder> responder;
    RefPtr<FakeLayer> layer = FakeLayer::Create();
    RefPtr<CIOFactory> factory;
    RefPtr<TestFinsHost> host;
    HValueRef settings;
    HValueRef value;
    std::vector<Bytes> sent;
    std::optional<std::string> rawHostLinkReply;
    std::function<void(Bytes&)> mutateDatagram;
    Bytes inputBefore;  // arrives ahead of the next answer (a late reply, say)
};

// Host values to write.
using testing_support::I32;
using testing_support::R32;
using testing_support::Str;
using testing_support::U32;
inline HValueRef I32Array(const std::vector<int32_t>& items) {
    HValueRef v = HValueRef::Create();
    hvSetType(v.Get(), HV_ARRAY | HV_VALUE, static_cast<uint32_t>(items.size()));
    for (uint32_t i = 0; i < items.size(); ++i) hvSetElemI32(v.Get(), i, items[i]);
    return v;
}

}  // namespace fins_test
