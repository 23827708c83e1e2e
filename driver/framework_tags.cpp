// CIOHost: reading and writing the framework tags (N1 = -1, N2 = 0, N3 = 0)
// and the statistics behind IO.Stats.*. They run on the calling host thread.
#include <string>
#include <vector>

#include "config/settings_schema.h"
#include "diagnostics/value_text.h"
#include "platform/text.h"
#include "driver/io_host.h"
#include "driver/tag_table.h"
#include "halvorn/hvalue.h"

namespace {

using layer_tags::IsSingleValue;

// The status text of a configuration tag goes back to a host that gave a status value.
void StoreStatusText(const IORequest& r, const std::string& message) {
    if (r.version >= 2 && r.status != nullptr) hvSetStr(r.status, message.c_str());
}

}  // namespace

HRESULT CIOHost::FrameworkTag(IORequest* request, HVALUE value) {
    IORequest& r = *request;
    switch (r.n4) {
    case FrameworkTag_LumoxEvent: {
        if (r.service != IO_SERVICE_READ_BLOCK || r.blockSize != 4 || r.count != 4 || r.index != 0) return E_FAIL;
        if (!hvSetType(value, HV_LIST, 0)) return E_FAIL;
        return TakeEvents(value);
    }

    case FrameworkTag_PhysicalLayerStatus: {
        if (r.service != IO_SERVICE_READ_VALUE || !IsSingleValue(&r)) return E_FAIL;
        if (!hvSetI32(value, LayerStatus_Offline)) return E_FAIL;
        if (RefPtr<IIOInterface> layer = Layer())
            layer->ReadTag(layer_tags::kFrameworkGroup, layer_tags::kLayerStatus, request, value);
        return S_OK;
    }

    case FrameworkTag_SetConfigurationParameters: {
        std::string message;
        HRESULT hr = E_FAIL;
        if (r.service != IO_SERVICE_WRITE_VALUE && r.service != IO_SERVICE_WRITE_BLOCK) {
            message = "Unsupported tag operation";
        } else if (r.count != r.blockSize || r.index != 0) {
            message = "Block element write not supported";
        } else {
            std::vector<std::string> changed;
            bool ok = false;
            {
                // The OFFLINE check and the write are one step: no layer is created
                // (which reads the configuration) between them.
                platform::Lock guard(m_interfaceLock);
                if (m_layer)
                    message = "Cannot set configuration parameters while the driver is ONLINE";
                else
                    ok = Config().SetParameters(value, message, changed);
            }
            // Parameters set before a failing element stay set, so they are announced too.
            bool logChanged = false;
            for (const std::string& name : changed) {
                OnParameterChanged(name.c_str());
                logChanged = logChanged || IsLogSettingName(name.c_str());
            }
            if (logChanged) ApplyLogSettings(false);
            hr = ok ? S_OK : E_FAIL;
        }
        StoreStatusText(r, message);
        return hr;
    }

    case FrameworkTag_WorkOnline: {
        if (!IsSingleValue(&r)) return E_FAIL;
        if (r.service == IO_SERVICE_READ_VALUE) return hvSetI32(value, IsOnline() ? 1 : 0) ? S_OK : E_FAIL;
        if (r.service != IO_SERVICE_WRITE_VALUE) return E_FAIL;
        int32_t online = 0;
        if (!hvGetI32(value, &online)) return E_FAIL;
        if (online != 0) {
            if (!IsOnline()) {
                GoOnline(true);
                if (!IsOnline()) return E_FAIL;
            }
        } else if (IsOnline()) {
            GoOffline();
        }
        return S_OK;
    }

    case FrameworkTag_Parameter: {
        std::string message;
        HRESULT hr = E_FAIL;
        if (r.version < IO_REQUEST_VERSION_STRING_PARAM) {
            message = "String parameters not supported in this version";
        } else if (r.service != IO_SERVICE_READ_VALUE && r.service != IO_SERVICE_WRITE_VALUE) {
            message = "Unsupported tag operation";
        } else if (r.stringParam == nullptr || r.stringParam[0] == L'\0') {
            message = "String parameter not provided";
        } else {
            std::string name = platform::WideToUtf8(r.stringParam);
            if (r.service == IO_SERVICE_READ_VALUE) {
                HValueRef copy = HValueRef::Adopt(Config().GetValue(name.c_str()));
                if (copy) {
                    hr = hvCopy(value, copy.Get()) ? S_OK : E_FAIL;
                } else {
                    hvSetNull(value);
                    hr = S_OK;
                }
            } else if (!CheckSettingValue(name, value, &message)) {
                // A number the driver could not use as it stands is refused, never cut later.
            } else if (!Config().SetValue(name.c_str(), value)) {
                // A write that did not reach the store is not reported as done.
                message = "Failed setting property '" + name + "'";
            } else {
                OnParameterChanged(name.c_str());
                if (IsLogSettingName(name.c_str())) ApplyLogSettings(false);
                hr = S_OK;
            }
        }
        StoreStatusText(r, message);
        return hr;
    }

    default:
        if (r.n4 >= FrameworkTag_StatsFirst && r.n4 <= FrameworkTag_StatsLast)
            return GetStatistic(static_cast<uint32_t>(r.n4), value);
        return E_NOTIMPL;
    }
}

HRESULT CIOHost::GetStatistic(uint32_t number, HVALUE value) {
    // Accumulators first, then the layer: the two locks are never held together.
    StatisticsHalf totals = Accumulated();
    StatisticsHalf partial{};
    if (RefPtr<IIOInterface> layer = Layer()) {
        LayerStatistics layerStatistics{};
        if (SUCCEEDED(layer->GetStatistics(&layerStatistics))) {
            totals.bytesSent += layerStatistics.total.bytesSent;
            totals.bytesReceived += layerStatistics.total.bytesReceived;
            totals.connectedMs += layerStatistics.total.connectedMs;
            totals.disconnectedMs += layerStatistics.total.disconnectedMs;
            totals.connections += layerStatistics.total.connections;
            partial = layerStatistics.current;
        }
    }

    int ok;
    switch (number) {
    case FrameworkTag_StatsTotalBytesSent: ok = hvSetU32(value, totals.bytesSent); break;
    case FrameworkTag_StatsTotalBytesRecv: ok = hvSetU32(value, totals.bytesReceived); break;
    case FrameworkTag_StatsTotalTimeConnected:
        ok = hvSetR64(value, static_cast<double>(totals.connectedMs) * 0.001);
        break;
    case FrameworkTag_StatsTotalTimeDisconnected:
        ok = hvSetR64(value, static_cast<double>(totals.disconnectedMs) * 0.001);
        break;
    case FrameworkTag_StatsTotalConnectionCount: ok = hvSetU32(value, totals.connections); break;
    case FrameworkTag_StatsPartialBytesSent: ok = hvSetU32(value, partial.bytesSent); break;
    case FrameworkTag_StatsPartialBytesRecv: ok = hvSetU32(value, partial.bytesReceived); break;
    case FrameworkTag_StatsPartialTimeConnected:
        ok = hvSetR64(value, static_cast<double>(partial.connectedMs) * 0.001);
        break;
    case FrameworkTag_StatsPartialTimeDisconnected:
        ok = hvSetR64(value, static_cast<double>(partial.disconnectedMs) * 0.001);
        break;
    default: return E_NOTIMPL;
    }
    return ok ? S_OK : E_FAIL;
}
