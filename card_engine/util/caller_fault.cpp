/*
 * Sends caller-fault reports to the handler stored in an atomic. When no handler is set, it prints
 * them to standard error, converted from GBK to UTF-8.
 */
#include "card_engine/util/caller_fault.h"

#include "platform/text/text.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<CallerFaultReport> g_report{nullptr};

}  // namespace

CallerFaultReport SetCallerFaultReport(CallerFaultReport report) { return g_report.exchange(report); }

void ReportCallerFault(const char* gbkText) {
    if (const CallerFaultReport report = g_report.load()) {
        report(gbkText);
        return;
    }
    std::fprintf(stderr, "%s\n", platform::GbkToUtf8(gbkText ? gbkText : "").c_str());
}
