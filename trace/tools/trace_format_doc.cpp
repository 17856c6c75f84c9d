// SPDX-License-Identifier: MIT
// trace_format_doc.cpp - prints the tables of docs/trace-format.md that are made from the kernel's
// table of lines (os_lines.h): the field letters, every line with its ID, and the printed names.
// A test checks that the document holds exactly this text between its two markers.
#include "os_lines.h"

#include <cstdio>
#include <string>

namespace
{

// A text for a Markdown table cell: its bars escaped, newlines shown as \n, in backticks.
std::string Cell(const char* text)
{
    std::string s = "`";
    for (const char* c = text; *c != '\0'; c++) {
        if (*c == '\n')
            s += "\\n";
        else if (*c == '|')
            s += "\\|";
        else
            s += *c;
    }
    return s + "`";
}

std::string Plain(const char* text)
{
    std::string s;
    for (const char* c = text; *c != '\0'; c++)
        s += *c == '|' ? std::string("\\|") : std::string(1, *c);
    return s;
}

} // namespace

int main()
{
    std::puts("| letter | type | bytes | written as | values |");
    std::puts("|---|---|---|---|---|");
#define FIELD_ROW_(letter, type, bytes, conversion, values)                                        \
    std::printf("| %c | %s | %d | %s | %s |\n", letter, #type, bytes, conversion, values);
    OS_FIELD_KINDS(FIELD_ROW_)
#undef FIELD_ROW_
    std::puts("");
    std::puts("| ID | name | format | fields | what it says; what each field is |");
    std::puts("|---|---|---|---|---|");
#define LINE_ROW_(id, name, format, fields, meaning)                                               \
    std::printf("| %d | %s | %s | %s | %s |\n", id, #name, Cell(format).c_str(), fields,           \
                Plain(meaning).c_str());
    OS_LINES(LINE_ROW_)
#undef LINE_ROW_
    std::puts("");
    std::puts("| table | code | constant | printed | meaning |");
    std::puts("|---|---|---|---|---|");
#define NAME_ROW_(table)                                                                           \
    [](int code, const char* constant, const char* printed, const char* meaning) {                 \
        std::printf("| %s | %d | %s | %s | %s |\n", table, code, constant, printed, meaning);      \
    }
#define ERR_ROW_(code, constant, printed, meaning)                                                 \
    NAME_ROW_("ERR")(code, #constant, printed, meaning);
#define OSJ_ROW_(code, constant, printed, meaning)                                                 \
    NAME_ROW_("OSJ")(code, #constant, printed, meaning);
#define TS_ROW_(code, constant, printed, meaning)                                                  \
    NAME_ROW_("TS")(code, #constant, printed, meaning);
    OS_ERR_NAMES(ERR_ROW_)
    OS_OSJ_NAMES(OSJ_ROW_)
    OS_TS_NAMES(TS_ROW_)
    std::printf("\nA code missing from its table prints as `%s`, `%s` or `%s`.\n", OS_ERR_UNKNOWN,
                OS_OSJ_UNKNOWN, OS_TS_UNKNOWN);
    return 0;
}
