// The keep rules shipped with the Java classes must name every class, native,
// field and method that the native side registers or looks up: the test reads
// the native side's own tables, so a native added there without its rule
// fails here, before a minified app fails to load the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "framework/jni/bindings/native_methods.h"

namespace cloud::zentrik::jni {
namespace {

// Member specifications by class, as the rules write them, with white space
// collapsed ("native void init()", "java.nio.ByteBuffer mNativeVideoPlayer").
using Rules = std::map<std::string, std::set<std::string>>;

std::string Collapse(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ' || out.back() == '(' || out.back() == ','))
      continue;
    if ((c == ')' || c == ',') && !out.empty() && out.back() == ' ') out.pop_back();
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The -keep class blocks of a rules file.
Rules ParseRules(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.is_open()) << path;
  std::string text, line;
  while (std::getline(file, line)) text += line.substr(0, line.find('#')) + "\n";
  Rules rules;
  const std::string keep = "-keep class ";
  for (size_t at = text.find(keep); at != std::string::npos; at = text.find(keep, at)) {
    const size_t open = text.find('{', at);
    const size_t close = text.find('}', open);
    if (open == std::string::npos || close == std::string::npos) {
      ADD_FAILURE() << "unterminated -keep at " << at;
      break;
    }
    std::set<std::string>& members =
        rules[Collapse(text.substr(at + keep.size(), open - at - keep.size()))];
    std::stringstream body(text.substr(open + 1, close - open - 1));
    std::string member;
    while (std::getline(body, member, ';')) {
      member = Collapse(member);
      if (!member.empty()) members.insert(member);
    }
    at = close;
  }
  return rules;
}

std::string JavaClassName(const char* jni_name) {
  std::string name = jni_name;
  std::replace(name.begin(), name.end(), '/', '.');
  return name;
}

// The JNI type descriptor at |*at| in Java notation.
std::string JavaType(const std::string& descriptor, size_t* at) {
  const char kind = descriptor[(*at)++];
  switch (kind) {
    case 'Z':
      return "boolean";
    case 'B':
      return "byte";
    case 'C':
      return "char";
    case 'S':
      return "short";
    case 'I':
      return "int";
    case 'J':
      return "long";
    case 'F':
      return "float";
    case 'D':
      return "double";
    case 'V':
      return "void";
    case '[':
      return JavaType(descriptor, at) + "[]";
    case 'L': {
      const size_t end = descriptor.find(';', *at);
      const std::string name = descriptor.substr(*at, end - *at);
      *at = end + 1;
      return JavaClassName(name.c_str());
    }
  }
  ADD_FAILURE() << "bad descriptor " << descriptor;
  *at = descriptor.size();
  return "?";
}

// "native int stats(long[])" for ("stats", "([J)I", native).
std::string MethodSpec(const char* name, const std::string& signature, bool is_native) {
  size_t at = 1;
  std::string parameters;
  while (at < signature.size() && signature[at] != ')') {
    if (!parameters.empty()) parameters += ",";
    parameters += JavaType(signature, &at);
  }
  ++at;
  const std::string result = JavaType(signature, &at);
  return (is_native ? "native " : "") + result + " " + name + "(" + parameters + ")";
}

TEST(KeepRulesTest, NameEveryClassNativeFieldAndMethodTheNativeSideUses) {
  const Rules rules = ParseRules(ZENTRIK_KEEP_RULES_PATH);
  std::map<std::string, std::set<std::string>> wanted;
  for (size_t i = 0; i < kNumNatives; ++i) {
    wanted[JavaClassName(kNatives[i].class_name)].insert(
        MethodSpec(kNatives[i].method.name, kNatives[i].method.signature, true));
  }
  for (size_t i = 0; i < kNumOptionalNatives; ++i) {
    wanted[JavaClassName(kOptionalNatives[i].class_name)].insert(
        MethodSpec(kOptionalNatives[i].method.name, kOptionalNatives[i].method.signature, true));
  }
  for (size_t i = 0; i < kNumMemberLookups; ++i) {
    const JavaMemberLookup& lookup = kMemberLookups[i];
    size_t at = 0;
    wanted[JavaClassName(lookup.class_name)].insert(
        lookup.is_field ? JavaType(lookup.signature, &at) + " " + lookup.name
                        : MethodSpec(lookup.name, lookup.signature, false));
  }
  ASSERT_EQ(wanted.size(), 2u);
  for (const auto& [class_name, members] : wanted) {
    SCOPED_TRACE(class_name);
    const auto rule = rules.find(class_name);
    ASSERT_NE(rule, rules.end()) << "no -keep class block";
    for (const std::string& member : members) {
      EXPECT_EQ(rule->second.count(member), 1u) << "not kept: " << member;
    }
    // Nothing else: a rule for a name the native side no longer uses is stale.
    for (const std::string& member : rule->second) {
      EXPECT_EQ(members.count(member), 1u) << "kept but not used natively: " << member;
    }
  }
  EXPECT_EQ(rules.size(), wanted.size());
}

}  // namespace
}  // namespace cloud::zentrik::jni
