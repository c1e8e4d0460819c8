#!/usr/bin/python3
"""Writes the Java side of the statistics records from their C++ declarations.

  stats_layout.py --source-dir ROOT --java-dir DIR --check-cc FILE

The native side hands a statistics snapshot to Java as a long[]: the words
of its C++ record in declaration order (framework/jni/bindings/java_stats.h).
The records declared in media/video_player_stats.h (with the channel
decoder's counters of media/video/channel_decoder_stats.h inside it) and
media/control_streamer_stats.h are the one declaration of that layout. From
them this writes, for each record, a Java class of index constants, the
figures' names and the record's static constants (VideoPlayerStatsLayout,
ControlStreamerStatsLayout), and one C++ file of static_asserts that the
compiler checks: every index times 8 is the field's offset, and the record
has as many words as the Java side counts. A record that holds anything but
64-bit words (int64_t, double, an enum of int64_t, an array of them, or
another such record) stops the build with the field named.
"""

import argparse
import os
import re
import sys

RECORDS = [
    # (C++ record, its header, the Java class written, the C++ namespace)
    ("VideoPlayerStats", "media/video_player_stats.h", "VideoPlayerStatsLayout",
     "cloud::zentrik::media"),
    ("ControlStreamerStats", "media/control_streamer_stats.h", "ControlStreamerStatsLayout",
     "cloud::zentrik::media"),
]
# Records that another record may hold, and where they are declared.
NESTED = {"video::ChannelDecoderStats": ("ChannelDecoderStats",
                                         "media/video/channel_decoder_stats.h")}
WORD_TYPES = {"int64_t", "double", "VideoPlayerState"}
PACKAGE = "com.brontel.android.libraries.zentrik.framework"


class LayoutError(Exception):
    pass


def struct_body(root, header, name):
    with open(os.path.join(root, header), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^struct " + re.escape(name) + r" \{\n(.*?)^\};", text, re.S | re.M)
    if not match:
        raise LayoutError(f"{header}: no struct {name}")
    body = re.sub(r"//[^\n]*", "", match.group(1))
    return body


def parse(root, header, name):
    """The record's fields [(name, words, the nested record's C++ type or None)]
    and its static constants {name: (Java type, value)}."""
    statements = [s.strip() for s in struct_body(root, header, name).split(";")]
    constants, words = {}, []
    for statement in statements:
        if not statement:
            continue
        statement = " ".join(statement.split())
        constant = re.fullmatch(r"static constexpr (int|int64_t) (k\w+)(?:\[[^\]]*\])? = "
                                r"(\{[^}]*\}|-?\d+)", statement)
        if constant:
            kind, constant_name_, value = constant.groups()
            java_type = "int" if kind == "int" else "long"
            constants[constant_name_] = (
                (java_type + "[]", [int(v) for v in value.strip("{}").split(",")])
                if value.startswith("{") else (java_type, int(value)))
            continue
        if "(" in statement:
            continue  # a member function's declaration
        field = re.fullmatch(r"([\w:]+) (\w+)(?:\[(\w+)\])?(?: = .*)?", statement)
        if not field:
            raise LayoutError(f"{header}: struct {name}: cannot read '{statement}'")
        kind, field_name, count = field.groups()
        if kind in NESTED:
            nested_name, nested_header = NESTED[kind]
            nested_words, _ = parse(root, nested_header, nested_name)
            words += [(f"{field_name}.{n}", c, kind) for n, c, _ in nested_words]
            continue
        if kind not in WORD_TYPES:
            raise LayoutError(f"{header}: struct {name}: {field_name} is a {kind}, not a"
                              " 64-bit word")
        if count is None:
            words.append((field_name, 1, None))
        elif count in constants and constants[count][0] == "int":
            words.append((field_name, constants[count][1], None))
        else:
            raise LayoutError(f"{header}: struct {name}: {field_name}[{count}]: {count} is no"
                              " constant of the record")
    return words, constants


def java_name(field):
    """TOTAL_SQUARED_INTER_FRAME_DELAY for total_squared_inter_frame_delay_us2:
    the field's last part upper-cased, without its unit."""
    return re.sub(r"_US2?$", "", field.split(".")[-1].upper())


def constant_name(constant):
    """RECENT_FRAME_SLOT_US for kRecentFrameSlotUs."""
    return re.sub(r"(?<!^)(?=[A-Z])", "_", constant[1:]).upper()


def java_class(record, header, java, words, constants):
    lines = [
        f"// Written by java/stats_layout.py from {header} at build time; do not edit.",
        f"package {PACKAGE};",
        "",
        "/**",
        f" * Where each figure of the native {record} record lies in the {{@code long[]}} the",
        " * native side fills (the record's 64-bit words, in declaration order), the figures'",
        " * names, and the record's constants.",
        " */",
        f"final class {java} {{",
        f"  private {java}() {{}}",
        "",
    ]
    for constant, (java_type, value) in constants.items():
        if isinstance(value, list):
            value = "{" + ", ".join(str(v) for v in value) + "}"
        lines.append(f"  static final {java_type} {constant_name(constant)} = {value};")
    index = 0
    names = []
    for field, count, _ in words:
        lines.append(f"  static final int {java_name(field)} = {index};")
        last = field.split(".")[-1]
        names += [last] if count == 1 else [f"{last}_{i}" for i in range(count)]
        index += count
    lines.append("  /** The number of words the record has: a longer one has more at the end. */")
    lines.append(f"  static final int FIELD_COUNT = {index};")
    lines.append("  /** The native name of every word, in order; an array's words end in _0, _1, ... */")
    lines.append("  static final String[] NAMES = {")
    for i in range(0, len(names), 4):
        lines.append("      " + ", ".join(f'"{n}"' for n in names[i:i + 4]) + ",")
    lines.append("  };")
    lines.append("}")
    return "\n".join(lines) + "\n"


def check_cc(records):
    lines = ["// Written by java/stats_layout.py at build time; do not edit. The compiler",
             "// checks here that the Java side's word of each figure is where the record",
             "// keeps it.",
             "#include <cstddef>",
             "",
             '#include "media/control_streamer_stats.h"',
             '#include "media/video_player_stats.h"',
             ""]
    for record, namespace, words in records:
        lines.append(f"namespace {namespace} {{")
        index = 0
        for field, count, nested in words:
            parts = field.split(".")
            if nested is None:
                offset = f"offsetof({record}, {field})"
                member = f"{record}::{field}"
            else:
                offset = (f"offsetof({record}, {parts[0]}) + "
                          f"offsetof({nested}, {parts[1]})")
                member = f"{nested}::{parts[1]}"
            lines.append(f"static_assert({offset} == {index} * 8 && sizeof({member}) == "
                         f"{count} * 8,")
            lines.append(f'              "{record}.{field} is not word {index} ({count} long)'
                         ' of the Java side: stats_layout.py misread the record");')
            index += count
        lines.append(f"static_assert(sizeof({record}) == {index} * 8,")
        lines.append(f'              "{record} has words the Java side does not know");')
        lines.append(f"}}  // namespace {namespace}")
        lines.append("")
    return "\n".join(lines)


def write_if_changed(path, text):
    """Leaves an unchanged file alone, so that what depends on it is not rebuilt."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--java-dir", required=True)
    parser.add_argument("--check-cc", required=True)
    args = parser.parse_args()
    try:
        checked = []
        for record, header, java, namespace in RECORDS:
            words, constants = parse(args.source_dir, header, record)
            os.makedirs(args.java_dir, exist_ok=True)
            write_if_changed(os.path.join(args.java_dir, java + ".java"),
                             java_class(record, header, java, words, constants))
            checked.append((record, namespace, words))
        write_if_changed(args.check_cc, check_cc(checked))
    except (LayoutError, OSError) as e:
        print(f"stats_layout.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
