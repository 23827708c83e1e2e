// The request commands: read, write, validate, browse, status, setstatus, sleep,
// the exec loop, a single request on the command line, and poll.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "diagnostics/value_text.h"
#include "host/explain.h"
#include "host/runner.h"
#include "host/driver_host.h"
#include "host/settings_file.h"
#include "host/tag_notation.h"
#include "host/value_literal.h"
#include "host/value_output.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/interrupt.h"

namespace hostcli {

OutputForm Runner::TakeForm(std::vector<std::string>* words) const {
    OutputForm form = m_form;
    int given = 0;
    for (size_t i = 0; i < words->size();) {
        const std::string& w = (*words)[i];
        if (w == "--json" || w == "--raw") {
            form = w == "--json" ? OutputForm::Json : OutputForm::Raw;
            ++given;
            words->erase(words->begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    if (given > 1) throw UsageError("give --json or --raw once");
    return form;
}

namespace {

std::string JsonLine(const std::string& tag, const std::string& numbers, HVALUE value, const std::string& error,
                     HRESULT hr, bool failed) {
    Json line;
    line["tag"] = tag;
    line["numbers"] = numbers.empty() ? Json(nullptr) : Json(numbers);
    line["type"] = value ? Json(ShownTypeName(value)) : Json(nullptr);
    line["value"] = value ? JsonValue(value) : Json(nullptr);
    line["quality"] = value ? Json(hvGetQuality(value)) : Json(nullptr);
    line["timestamp"] = value ? Json(UtcTimestampText(hvGetTimestamp(value))) : Json(nullptr);
    line["error"] = error.empty() ? Json(nullptr) : Json(error);
    line["hr"] = failed && hr != S_OK ? Json(HexResult(hr)) : Json(nullptr);
    return JsonText(line);
}

}  // namespace

void PollSummary::Add(bool ok, uint64_t ticks) {
    m_min = m_reads == 0 ? ticks : std::min(m_min, ticks);
    m_max = std::max(m_max, ticks);
    m_total += static_cast<double>(ticks);
    ++m_reads;
    if (!ok) ++m_failed;
}

std::string PollSummary::Text() const {
    std::string text = std::to_string(m_reads) + (m_reads == 1 ? " read, " : " reads, ") + std::to_string(m_failed) + " failed";
    if (m_reads == 0) return text;
    const double msPerTick = 1000.0 / static_cast<double>(platform::CurrentClock().HighResFrequency());
    auto ms = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3g ms", v);
        return std::string(buf);
    };
    return text + "; latency min " + ms(static_cast<double>(m_min) * msPerTick) + ", mean " +
           ms(m_total / static_cast<double>(m_reads) * msPerTick) + ", max " + ms(static_cast<double>(m_max) * msPerTick);
}

std::string Runner::PlainText(const TagDefinition& def, HVALUE shown) {
    if (IsControllerStatusTag(def.n1, def.n2)) {
        std::string text = ControllerStatusText(shown);
        if (!text.empty()) return text;
    }
    return PlainValueText(shown);
}

void Runner::PrintValue(OutputForm form, const std::string& tag, const std::string& numbers, HVALUE value,
                        bool singleTag, const TagDefinition* def) {
    switch (form) {
        case OutputForm::Raw: m_out << ValueText(value, kTextNoPrefix) << '\n'; break;
        case OutputForm::Plain:
            m_out << (def != nullptr ? PlainText(*def, ShownValue(value, singleTag)) : PlainValueText(ShownValue(value, singleTag)))
                  << '\n';
            break;
        case OutputForm::Json: m_out << JsonLine(tag, numbers, ShownValue(value, singleTag), "", S_OK, false) << '\n'; break;
    }
}

void Runner::PrintFailure(OutputForm form, const std::string& tag, const std::string& numbers, const Outcome& o) {
    if (form != OutputForm::Json) {
        m_out << ErrorLine(tag, o) << '\n';
        return;
    }
    std::string line = ErrorLine(tag, o);
    std::string prefix = "ERROR " + tag + ": ";
    m_out << JsonLine(tag, numbers, nullptr, line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line, o.hr,
                      o.error.empty())
          << '\n';
}

bool Runner::DoRead(const std::vector<std::string>& input) {
    std::vector<std::string> words = input;
    OutputForm form = TakeForm(&words);
    if (words.size() < 2 || words.size() > 3) throw UsageError("usage: read TAG [COUNT] [--json|--raw]");
    TagSpec tag;
    std::string error;
    if (!ParseTag(words[1], &tag, &error)) throw UsageError(error);
    uint32_t count = 0;
    if (words.size() == 3 && (!ParseUnsigned(words[2], 65535, &count) || count == 0))
        throw UsageError("COUNT must be a number from 1 to 65535");
    DriverHost::PreparedRead prepared;
    Outcome o = m_host.PrepareRead(tag, count, &prepared);
    if (!o.Ok()) {
        PrintFailure(form, tag.text, "", o);
        return false;
    }
    const TagDefinition& def = prepared.definition;
    int16_t n[4] = {def.n1, def.n2, def.n3, def.n4};
    std::string numbers = NumericTagText(n, def.blockSize);
    HValueRef value;
    o = m_host.ReadPrepared(prepared, &value);
    DriverHost::ReleasePrepared(&prepared);
    if (!o.Ok()) {
        PrintFailure(form, tag.text, numbers, o);
        return false;
    }
    PrintValue(form, tag.text, numbers, value.Get(), prepared.service == IO_SERVICE_READ_VALUE, &def);
    return true;
}

bool Runner::DoWrite(const std::vector<std::string>& words) {
    if (words.size() < 3) throw UsageError("usage: write TAG VALUE...");
    TagSpec tag;
    std::string error;
    if (!ParseTag(words[1], &tag, &error)) throw UsageError(error);
    Outcome o = m_host.Write(tag, std::vector<std::string>(words.begin() + 2, words.end()));
    if (!o.Ok()) {
        m_out << ErrorLine(tag.text, o) << '\n';
        return false;
    }
    m_out << "OK\n";
    return true;
}

bool Runner::DoValidate(const std::vector<std::string>& words) {
    if (words.size() != 2) throw UsageError("usage: validate TAG");
    TagSpec tag;
    std::string error;
    if (!ParseTag(words[1], &tag, &error)) throw UsageError(error);
    TagDefinition def;
    Outcome o = m_host.Validate(tag, &def);
    if (!o.Ok()) {
        m_out << ErrorLine(tag.text, o) << '\n';
        return false;
    }
    int16_t n[4] = {def.n1, def.n2, def.n3, def.n4};
    m_out << NumericTagText(n, def.blockSize) << ' ' << TypeName(def.type) << ' ' << AccessText(def.access) << '\n';
    DriverHost::ReleaseCookie(&def);
    return true;
}

bool Runner::DoBrowse(bool longForm) {
    std::vector<BrowseItem> items;
    Outcome o = m_host.Browse(&items);
    for (const BrowseItem& item : items) {
        std::string line(static_cast<size_t>(item.depth) * 2, ' ');
        switch (item.kind) {
            case IMPORT_KIND_FOLDER: line += item.name + "/"; break;
            case IMPORT_KIND_TAG: line += item.name + "  " + AccessText(item.access); break;
            case IMPORT_KIND_BLOCK:
                line += item.name + "  " + AccessText(item.access) + "  [" + std::to_string(item.blockSizeOrIndex) + "]";
                break;
            case IMPORT_KIND_ELEMENT: line += "." + std::to_string(item.blockSizeOrIndex) + " " + item.name; break;
            default: line += item.name + "  (kind " + std::to_string(item.kind) + ")"; break;
        }
        if ((item.kind == IMPORT_KIND_TAG || item.kind == IMPORT_KIND_BLOCK) && !item.tagString.empty() &&
            item.tagString != item.name)
            line += "  tag '" + item.tagString + "'";
        if (longForm && !item.description.empty()) line += "  - " + item.description;
        m_out << line << '\n';
    }
    if (!o.Ok()) {
        m_out << ErrorLine("browse", o) << '\n';
        return false;
    }
    return true;
}

void Runner::RefuseUnknownRequestOptions(const std::vector<std::string>& words) {
    const std::string& cmd = words[0];
    if (cmd == "read" || cmd == "status") RefuseUnknownOptions(words, 1, cmd, {"--json", "--raw"});
    else if (cmd == "browse") RefuseUnknownOptions(words, 1, cmd, {"--long"});
    else if (cmd == "dial") RefuseUnknownOptions(words, 1, cmd, {"--wait"});
    else RefuseUnknownOptions(words, 1, cmd, {});
}

bool Runner::Request(const std::vector<std::string>& words) {
    const std::string& cmd = words[0];
    RefuseUnknownRequestOptions(words);
    if (cmd == "read") return DoRead(words);
    if (cmd == "write") return DoWrite(words);
    if (cmd == "validate") return DoValidate(words);
    if (cmd == "browse") {
        if (words.size() > 2 || (words.size() == 2 && words[1] != "--long")) throw UsageError("usage: browse [--long]");
        return DoBrowse(words.size() == 2);
    }
    if (cmd == "start" || cmd == "stop") {
        if (words.size() != 1) throw UsageError(cmd + " takes no arguments");
        Outcome o;
        if (cmd == "start") o = m_host.Start();
        else o.hr = m_host.Stop();
        m_out << (o.Ok() ? "OK" : ErrorLine(cmd, o)) << '\n';
        return o.Ok();
    }
    if (cmd == "status") {
        std::vector<std::string> args = words;
        OutputForm form = TakeForm(&args);
        if (args.size() != 2) throw UsageError("usage: status NAME (LOG or LOGFILE) [--json|--raw]");
        HValueRef value;
        Outcome o = m_host.GetStatus(args[1], &value);
        if (o.Ok()) PrintValue(form, args[1], "", value.Get(), false);
        else PrintFailure(form, args[1], "", o);
        return o.Ok();
    }
    if (cmd == "setstatus") {
        if (words.size() != 3) throw UsageError("usage: setstatus NAME VALUE");
        Outcome o = m_host.SetStatus(words[1], words[2]);
        m_out << (o.Ok() ? "OK" : ErrorLine(words[1], o)) << '\n';
        return o.Ok();
    }
    if (cmd == "dial") return DoDial(words);
    if (cmd == "hangup") return DoHangup(words);
    if (cmd == "sleep") {
        uint32_t ms = 0;
        if (words.size() != 2 || !ParseUnsigned(words[1], 0xFFFFFFFEu, &ms))
            throw UsageError("usage: sleep MS (milliseconds)");
        if (platform::InterruptEvent().Wait(ms)) return true;  // Ctrl-C: the caller ends the session
        m_out << "OK\n";
        return true;
    }
    throw UsageError("unknown command '" + cmd + "'");
}

int Runner::Exec() {
    if (int status = OpenHost(); status != kExitOk) return status;
    int status = kExitOk;
    for (;;) {
        std::string line;
        platform::LineResult r = platform::ReadInputLine(&line);
        if (r == platform::LineResult::End) break;
        if (r == platform::LineResult::Interrupted) break;
        if (r == platform::LineResult::Failed) {
            Fail("reading standard input failed");
            status = kExitFailed;
            break;
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> words;
        std::string error;
        if (!SplitWords(line, &words, &error)) {
            m_out << "ERROR " << error << '\n';
            status = kExitFailed;
            continue;
        }
        if (words.empty()) continue;
        try {
            if (!Request(words) && status == kExitOk) status = kExitFailed;
        } catch (const UsageError& e) {
            m_out << "ERROR " << e.message << '\n';
            if (status == kExitOk) status = kExitFailed;
        }
        m_out.flush();
        if (platform::InterruptRequested()) break;
        if (!m_out) {
            Fail("the output was closed, stopping");
            status = kExitFailed;
            break;
        }
    }
    return Finish(status);
}

int Runner::RequestAndFinish(const std::vector<std::string>& words) {
    bool ok = false;
    try {
        ok = Request(words);
    } catch (...) {
        Finish(kExitUsage);
        throw;
    }
    return Finish(ok ? kExitOk : kExitFailed);
}

int Runner::Single(const std::string& command, const std::vector<std::string>& args) {
    std::vector<std::string> words = {command};
    words.insert(words.end(), args.begin(), args.end());
    // Check the command line before loading anything.
    RefuseUnknownRequestOptions(words);
    if (command == "read" || command == "write" || command == "validate") {
        TagSpec tag;
        std::string error;
        std::vector<std::string> rest = args;
        if (command == "read") TakeForm(&rest);
        if (rest.empty() || !ParseTag(rest[0], &tag, &error))
            throw UsageError(rest.empty() ? "usage: " + command + " TAG ..." : error);
    }
    if (int status = OpenHost(); status != kExitOk) return status;
    bool needsStart = command == "read" || command == "write";
    if (needsStart) {
        Outcome o = m_host.Start();
        if (!o.Ok()) {
            m_out << ErrorLine("start", o) << '\n';
            return Finish(kExitFailed);
        }
    }
    return RequestAndFinish(words);
}

int Runner::Poll(const std::vector<std::string>& input, bool monitor) {
    const char* command = monitor ? "monitor" : "poll";
    if (monitor) RefuseUnknownOptions(input, 0, command, {"--interval", "--count"});
    else RefuseUnknownOptions(input, 0, command, {"--interval", "--count", "--changes", "--json", "--raw"});
    std::vector<std::string> args = input;
    OutputForm form = TakeForm(&args);
    std::vector<TagSpec> tags;
    uint32_t interval = 1000;
    uint32_t rounds = 0;  // 0: until Ctrl-C
    bool changesOnly = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--interval" || a == "--count") {
            uint32_t v = 0;
            if (i + 1 >= args.size() || !ParseUnsigned(args[i + 1], 0xFFFFFFFEu, &v))
                throw UsageError(a + " needs a number (" + (a == "--interval" ? "milliseconds" : "rounds, 0: until Ctrl-C") + ")");
            (a == "--interval" ? interval : rounds) = v;
            ++i;
            continue;
        }
        if (a == "--changes") {
            changesOnly = true;
            continue;
        }
        TagSpec tag;
        std::string error;
        if (!ParseTag(a, &tag, &error)) throw UsageError(error);
        tags.push_back(std::move(tag));
    }
    if (tags.empty())
        throw UsageError(monitor ? "usage: monitor TAG... [--interval MS] [--count N]"
                                 : "usage: poll TAG... [--interval MS] [--count N] [--changes] [--json|--raw]");
    if (int status = OpenHost(); status != kExitOk) return status;
    // Every tag is validated once, by the started driver (so its log shows it).
    std::vector<DriverHost::PreparedRead> prepared(tags.size());
    auto releaseAll = [&] {
        for (DriverHost::PreparedRead& p : prepared) DriverHost::ReleasePrepared(&p);
    };
    Outcome started = m_host.Start();
    if (!started.Ok()) {
        m_out << ErrorLine("start", started) << '\n';
        return Finish(kExitFailed);
    }
    SayLogNotices();  // a poll may run long: the user hears of a missing log at once
    std::vector<std::string> numbers(tags.size());
    for (size_t k = 0; k < tags.size(); ++k) {
        Outcome o = m_host.PrepareRead(tags[k], 0, &prepared[k]);
        if (!o.Ok()) {
            PrintFailure(form, tags[k].text, "", o);
            releaseAll();
            return Finish(kExitFailed);
        }
        const TagDefinition& def = prepared[k].definition;
        int16_t n[4] = {def.n1, def.n2, def.n3, def.n4};
        numbers[k] = NumericTagText(n, def.blockSize);
    }
    // A view that redraws in place needs a person at a terminal; elsewhere each round is a block.
    const bool redraw = monitor && &m_out == &std::cout && platform::IsTerminal(platform::StandardStream::Output);
    std::vector<std::string> last(prepared.size());  // each tag's previous line, without its time
    std::vector<uint64_t> changes(prepared.size(), 0);
    size_t drawnLines = 0;
    PollSummary summary;
    int status = kExitOk;
    for (uint32_t round = 0; rounds == 0 || round < rounds; ++round) {
        std::vector<std::string> view;
        for (size_t k = 0; k < prepared.size(); ++k) {
            const DriverHost::PreparedRead& p = prepared[k];
            HValueRef value;
            const uint64_t begin = platform::CurrentClock().HighResNow();
            Outcome o = m_host.ReadPrepared(p, &value);
            summary.Add(o.Ok(), platform::CurrentClock().HighResNow() - begin);
            if (!o.Ok()) status = kExitFailed;
            const bool single = p.service == IO_SERVICE_READ_VALUE;
            // What a tag's line says apart from its time, to tell a change.
            std::string text = o.Ok() ? (form == OutputForm::Raw ? ValueText(value.Get(), kTextNoPrefix)
                                                                  : PlainText(p.definition, ShownValue(value.Get(), single)))
                                      : ErrorLine(p.tagSpec.text, o);
            const bool changed = round == 0 || text != last[k];
            if (changed && round > 0) ++changes[k];
            last[k] = text;
            if (monitor) {
                view.push_back(p.tagSpec.text + '\t' + text + '\t' + std::to_string(changes[k]));
                continue;
            }
            if (changesOnly && !changed) continue;
            if (form == OutputForm::Json) {
                if (o.Ok()) PrintValue(form, p.tagSpec.text, numbers[k], value.Get(), single);
                else PrintFailure(form, p.tagSpec.text, numbers[k], o);
            } else if (form == OutputForm::Raw) {
                m_out << p.tagSpec.text << (o.Ok() ? " = " + text : " " + text) << '\n';
            } else {
                // The read's own time stamp: the host value is stamped when it is made.
                std::string time = LocalClockText(hvGetTimestamp(value.Get()));
                m_out << time << ' ' << (o.Ok() ? p.tagSpec.text + ' ' + text : text) << '\n';
            }
            if (platform::InterruptRequested()) break;
        }
        if (monitor && !view.empty()) drawnLines = DrawMonitor(view, redraw, drawnLines);
        m_out.flush();
        if (platform::InterruptRequested()) break;
        if (!m_out) {
            Fail("the output was closed, stopping");
            break;
        }
        if ((rounds == 0 || round + 1 < rounds) && platform::InterruptEvent().Wait(interval)) break;
    }
    m_err << "halvorn: " << command << ": " << summary.Text() << '\n';
    // The driver stops before the cookies go back.
    status = Finish(status);
    releaseAll();
    return status;
}

size_t Runner::DrawMonitor(const std::vector<std::string>& rows, bool redraw, size_t drawnLines) {
    // Columns: TAG, VALUE, CHANGES; tabs in rows split them.
    std::vector<std::array<std::string, 3>> table = {{"TAG", "VALUE", "CHANGES"}};
    for (const std::string& row : rows) {
        size_t a = row.find('\t');
        size_t b = row.rfind('\t');
        table.push_back({row.substr(0, a), row.substr(a + 1, b - a - 1), row.substr(b + 1)});
    }
    size_t width[2] = {0, 0};
    for (const auto& r : table)
        for (int c = 0; c < 2; ++c) width[c] = std::max(width[c], r[static_cast<size_t>(c)].size());
    std::string text;
    // Back to the first line of the previous drawing, each line cleared as it is written again.
    if (redraw && drawnLines > 0) text += "\x1b[" + std::to_string(drawnLines) + "F";
    for (const auto& r : table) {
        if (redraw) text += "\x1b[2K";
        text += r[0] + std::string(width[0] - r[0].size() + 2, ' ') + r[1] + std::string(width[1] - r[1].size() + 2, ' ') +
                r[2] + '\n';
    }
    if (!redraw) text += '\n';
    m_out << text;
    return table.size();
}

std::string ErrorLine(const std::string& tag, const Outcome& o) {
    std::string line = "ERROR " + tag + ": ";
    if (!o.error.empty()) return line + o.error;
    std::string reason = o.status;
    if (!o.reason.empty()) reason += (reason.empty() ? "" : "; ") + o.reason;
    if (reason.empty()) reason = ResultMeaning(o.hr);
    reason = WithEndCodeMeanings(reason);
    if (!o.explanation.empty()) reason = o.explanation + "; " + reason;
    return line + reason + " (hr=" + HexResult(o.hr) + " " + ResultName(o.hr) + ")";
}

}  // namespace hostcli
