// The listing request: one page of a server folder, and the decoder of its JSON body.
#include "request/request.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gtype/gtype.h"
#include "request/parse.h"

namespace request {

namespace {

// The largest listing page read: a page and what it decodes to must fit in a small
// process whatever the server sends (a build setting, in MiB).
constexpr std::size_t ListingPageLimit = std::size_t{OBXTOOL_LISTING_PAGE_LIMIT_MIB} << 20;

// Which record field the key just read fills.
enum class Field { Skip, Files, Iter, Name, Ctime, Size, Type };

// Where in the listing object the decoder stands.
enum class Where { Start, Top, FilesArray, Entry, Done };

// The field names of one object level differ in more than case, so an exact match and a
// match without regard to case always pick the same field; keys matching none are skipped.
Field fieldOf(Where where, std::string_view key) {
  if (where == Where::Top) {
    if (asciiEqualFold(key, "files")) return Field::Files;
    if (asciiEqualFold(key, "iter")) return Field::Iter;
  } else {
    if (asciiEqualFold(key, "name")) return Field::Name;
    if (asciiEqualFold(key, "ctime")) return Field::Ctime;
    if (asciiEqualFold(key, "size")) return Field::Size;
    if (asciiEqualFold(key, "type")) return Field::Type;
  }
  return Field::Skip;
}

const char* wantedOf(Field field) {
  switch (field) {
    case Field::Files: return "an array";
    case Field::Ctime:
    case Field::Size: return "a signed 64-bit integer";
    case Field::Iter:
    case Field::Name:
    case Field::Type:
    case Field::Skip: break;
  }
  return "a string";
}

const char* fieldName(Field field) {
  switch (field) {
    case Field::Files: return "files";
    case Field::Iter: return "iter";
    case Field::Name: return "name";
    case Field::Ctime: return "ctime";
    case Field::Size: return "size";
    case Field::Type: return "type";
    case Field::Skip: break;
  }
  return "";
}

// One JSON scalar as the decoder sees it.
struct Scalar {
  std::string Kind;  // for messages: "string", "number 1.5", ...
  bool Is_null = false;
  std::string* Text = nullptr;  // the parser's own buffer, handed over rather than copied
  std::optional<std::int64_t> Number;
};

// Streaming decoder: fills the page as the parser reads, in document order, so a later
// duplicate key overwrites an earlier one whatever the case of either, and values of
// unknown keys are stepped over without being built.
// A plain nlohmann::json parse followed by lookups cannot give the rules the tests pin:
// its object keeps one value per exact key in sorted order, so "Name" then "name" loses
// which came last; it would build the whole value of every unknown key; and an integer
// past the 64-bit range arrives as a double whose message must show the original text
// ("number 1e400", "number 18446744073709551616"), which only the SAX number_float and
// number_unsigned events still carry.
struct ListingDecoder {
  gtype::ObxlistInfo& info;
  Where where = Where::Start;
  Field pending = Field::Skip;
  int skip_depth = 0;  // nesting inside the value of an unknown key
  std::string error;

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  bool typeError(const std::string& kind, Field field) {
    return fail("cannot decode " + kind + " into \"" + fieldName(field) + "\" (" +
                wantedOf(field) + ")");
  }

  bool setText(std::string& target, const Scalar& s, Field field) {
    if (s.Is_null) {
      target.clear();
    } else if (s.Text != nullptr) {
      // A name may be as long as the page; a copy would hold it twice.
      target = std::move(*s.Text);
    } else {
      return typeError(s.Kind, field);
    }
    return true;
  }

  bool setNumber(std::int64_t& target, const Scalar& s, Field field) {
    if (s.Is_null) {
      target = 0;
    } else if (s.Number) {
      target = *s.Number;
    } else {
      return typeError(s.Kind, field);
    }
    return true;
  }

  bool value(const Scalar& s) {
    if (skip_depth > 0) return true;
    switch (where) {
      case Where::Start:
        // A bare null would give a page without an iterator that no walk can go on from.
        return fail("cannot decode " + s.Kind + " as the listing object");
      case Where::FilesArray:
        if (!s.Is_null) return fail("cannot decode " + s.Kind + " as a listing entry");
        info.Files.emplace_back();
        return true;
      case Where::Done:
        return fail("text after the listing object");
      case Where::Top:
      case Where::Entry:
        break;
    }
    Field field = pending;
    pending = Field::Skip;
    gtype::ObxListFileNode* entry = info.Files.empty() ? nullptr : &info.Files.back();
    switch (field) {
      case Field::Skip: return true;
      case Field::Files:
        if (!s.Is_null) return typeError(s.Kind, field);
        info.Files.clear();
        return true;
      case Field::Iter: return setText(info.Iter, s, field);
      case Field::Name: return setText(entry->Name, s, field);
      case Field::Type: return setText(entry->Type, s, field);
      case Field::Ctime: return setNumber(entry->Ctime, s, field);
      case Field::Size: return setNumber(entry->Size, s, field);
    }
    return true;
  }

  bool null() { return value(Scalar{"null", true, nullptr, std::nullopt}); }
  bool boolean(bool) { return value(Scalar{"boolean", false, nullptr, std::nullopt}); }
  bool number_integer(std::int64_t v) { return value(Scalar{"number", false, nullptr, v}); }
  bool number_unsigned(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return value(Scalar{"number " + std::to_string(v), false, nullptr, std::nullopt});
    }
    return value(Scalar{"number", false, nullptr, static_cast<std::int64_t>(v)});
  }
  // Fractions, exponents and integers too large for 64 bits all arrive here.
  bool number_float(double, const std::string& text) {
    return value(Scalar{"number " + text, false, nullptr, std::nullopt});
  }
  bool string(std::string& text) { return value(Scalar{"string", false, &text, std::nullopt}); }
  bool binary(nlohmann::json::binary_t&) { return fail("binary value in the listing"); }

  bool start_object(std::size_t) {
    if (skip_depth > 0) {
      ++skip_depth;
      return true;
    }
    switch (where) {
      case Where::Start: where = Where::Top; return true;
      case Where::FilesArray:
        info.Files.emplace_back();
        where = Where::Entry;
        return true;
      case Where::Done: return fail("text after the listing object");
      case Where::Top:
      case Where::Entry: break;
    }
    Field field = pending;
    pending = Field::Skip;
    if (field != Field::Skip) return typeError("object", field);
    skip_depth = 1;
    return true;
  }

  bool end_object() {
    if (skip_depth > 0) {
      --skip_depth;
      return true;
    }
    where = where == Where::Entry ? Where::FilesArray : Where::Done;
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_depth > 0) {
      ++skip_depth;
      return true;
    }
    switch (where) {
      case Where::Start: return fail("cannot decode array as the listing object");
      case Where::FilesArray: return fail("cannot decode array as a listing entry");
      case Where::Done: return fail("text after the listing object");
      case Where::Top:
      case Where::Entry: break;
    }
    Field field = pending;
    pending = Field::Skip;
    if (field == Field::Files) {
      info.Files.clear();
      where = Where::FilesArray;
      return true;
    }
    if (field != Field::Skip) return typeError("array", field);
    skip_depth = 1;
    return true;
  }

  bool end_array() {
    if (skip_depth > 0) {
      --skip_depth;
      return true;
    }
    where = Where::Top;
    return true;
  }

  bool key(std::string& name) {
    if (skip_depth == 0) pending = fieldOf(where, name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(ex.what());
  }
};

}  // namespace

std::optional<std::string> decodeListing(std::string_view body, gtype::ObxlistInfo& info) {
  info = {};
  ListingDecoder decoder{info, Where::Start, Field::Skip, 0, {}};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &decoder);
  } catch (const nlohmann::json::exception& ex) {
    decoder.error = ex.what();
  }
  if (ok && decoder.where == Where::Done) return std::nullopt;
  info = {};
  return decoder.error.empty() ? std::string("incomplete listing object") : decoder.error;
}

namespace {

ListAnswer listFailed(std::string text) {
  ListAnswer answer;
  answer.Failure = Ending{true, std::move(text), gtype::ExitFailure};
  return answer;
}

}  // namespace

ListAnswer listDirAnswer(const std::string& path, const std::string& iter) {
  if (std::optional<Ending> cluster = clusterEnding()) {
    ListAnswer answer;
    answer.Failure = std::move(*cluster);
    return answer;
  }
  const std::string url = serviceUrl(path, false);
  Request req;
  if (auto error = newRequest("GET", url, req)) {
    return listFailed("http new requset error:" + *error + "\n");
  }
  // The first page goes without the header at all, not with an empty one.
  if (!iter.empty()) req.Headers.emplace_back("x-list-iter", iter);
  req.Data_status = 200;
  req.Data_limit = ListingPageLimit;
  DoResult result = ClientDo(req);
  if (!result.Resp) return listFailed("http client do error:" + result.Err + "\n");
  const Response& resp = *result.Resp;
  ListAnswer answer;
  if (resp.StatusCode == 404) return answer;
  if (resp.StatusCode != 200) {
    return listFailed("http GET " + url + " StatusCode:" + std::to_string(resp.StatusCode) +
                      " body:" + resp.Body + "\n");
  }
  if (resp.Body_cut) {
    return listFailed("http list obxdir " + url +
                      " read body error:the page is larger than the " +
                      std::to_string(ListingPageLimit) + "-byte limit of a listing page\n");
  }
  if (std::optional<std::string> error = decodeListing(resp.Body, answer.Page)) {
    return listFailed("http list obxdir " + url + " Unmarshal error:" + *error + "\n");
  }
  answer.Found = 1;
  return answer;
}

int takeListAnswer(ListAnswer& answer, gtype::ObxlistInfo& info) {
  applyEnding(answer.Failure);
  info = std::move(answer.Page);
  return answer.Found;
}

int ListDir(const std::string& path, const std::string& iter, gtype::ObxlistInfo& info) {
  // The cluster was checked before any command lists; getUrl would end the process here
  // with the message that the answer carries.
  ListAnswer answer = listDirAnswer(path, iter);
  return takeListAnswer(answer, info);
}

}  // namespace request
