#pragma once
// The generated SDLXLIFF documents of the tests and benchmarks.
//
// make_document: the project's generated document, about 900 bytes a unit: a Chinese source with
// an inline tag, its English target, every 10th with a tracked change, every 7th locked.
// make_varied_document: the same size class with what real files hold beside it: groups,
// comments (XML and segment comments), empty and self-closing targets, units without a target,
// long segments, tracked changes with their revision definitions, definitions with their
// attributes in other orders, entities and characters the JSON writer escapes, CR LF line ends.
#include <cstddef>
#include <string>

namespace linvo::engine::test_support {

inline void append_generated_unit(std::string& out, std::size_t i) {
  const std::string mid = std::to_string(i + 1);
  const std::string src =
      "根据本发明的一个实施例，提供了一种半导体器件的制造方法，包括在衬底上形成第一介电层，"
      "并且在所述第一介电层上形成<g id=\"" + mid + "\">导电图案</g>，其中所述导电图案的厚度为"
      "约10纳米至约50纳米。";
  std::string tgt =
      "According to an embodiment, a method of manufacturing a semiconductor device comprises "
      "forming a first dielectric layer on a substrate and a <g id=\"" + mid + "\">conductive "
      "pattern</g> on it, the pattern being about 10 nm to about 50 nm thick.";
  if (i % 10 == 3) tgt += "<mrk mtype=\"x-sdl-added\" sdl:revid=\"rev-" + mid + "\"> (added)</mrk>";
  out += "<trans-unit id=\"tu-" + mid + "\">\n<source>" + src + "</source>\n";
  out += "<seg-source><mrk mtype=\"seg\" mid=\"" + mid + "\">" + src + "</mrk></seg-source>\n";
  out += "<target><mrk mtype=\"seg\" mid=\"" + mid + "\">" + tgt + "</mrk></target>\n";
  out += "<sdl:seg-defs><sdl:seg id=\"" + mid + "\" conf=\"Draft\" origin=\"mt\"";
  if (i % 7 == 0) out += " locked=\"true\"";
  out += "/></sdl:seg-defs>\n</trans-unit>\n";
}

inline std::string make_document(std::size_t units) {
  std::string t;
  t.reserve(units * 950 + 1024);
  t += "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
       "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" "
       "xmlns:sdl=\"http://sdl.com/FileTypes/SdlXliff/1.0\">\n"
       "<file original=\"a.docx\" source-language=\"zh-CN\" target-language=\"en-US\">\n<body>\n";
  for (std::size_t i = 0; i < units; ++i) append_generated_unit(t, i);
  t += "</body>\n</file>\n</xliff>\n";
  return t;
}

// One unit of the varied document; units of several segments count as one each.
inline void append_varied_unit(std::string& out, std::size_t i) {
  const std::string mid = std::to_string(i + 1);
  const std::string nl = i % 5 == 2 ? "\r\n" : "\n";
  std::string src = "权利要求" + mid + "所述的装置，其中<g id=\"" + mid + "\">第一部件</g>与第二部件&amp;连接";
  if (i % 13 == 0) {  // a long segment
    for (int k = 0; k < 40; ++k) src += "，并且所述连接件包括弹性元件、固定座以及调节螺钉";
  }
  if (i % 11 == 4) src += "<x id=\"x" + mid + "\"/>含\"引号\"、反斜杠\\和制表\t符";
  std::string tgt;
  switch (i % 6) {
    case 0: tgt = "<mrk mtype=\"seg\" mid=\"" + mid + "\"/>"; break;  // self-closing: empty
    case 1: tgt = "<mrk mtype=\"seg\" mid=\"" + mid + "\"></mrk>"; break;
    case 2:
      tgt = "<mrk mtype=\"seg\" mid=\"" + mid + "\">The device of claim " + mid +
            "<mrk mtype=\"x-sdl-deleted\" sdl:revid=\"d" + mid + "\"> old</mrk><mrk mtype=\"x-sdl-added\" sdl:revid=\"a" +
            mid + "\"> new</mrk> text</mrk>";
      break;
    case 3:
      tgt = "<mrk mtype=\"seg\" mid=\"" + mid + "\">A <mrk mtype=\"x-sdl-comment\" sdl:cid=\"c" + mid +
            "\">commented</mrk> part &lt;b&gt;</mrk>";
      break;
    default:
      tgt = "<mrk mtype=\"seg\" mid=\"" + mid + "\">The device of claim " + mid + ", wherein <g id=\"" + mid +
            "\">the first part</g> is connected</mrk>";
  }
  std::string def;
  switch (i % 4) {
    case 0: def = "<sdl:seg id=\"" + mid + "\" conf=\"Translated\" percent=\"100\" origin=\"tm\"/>"; break;
    case 1: def = "<sdl:seg locked=\"true\" id=\"" + mid + "\" conf=\"Draft\"/>"; break;
    case 2:
      def = "<sdl:seg conf=\"ApprovedTranslation\" id=\"" + mid + "\" struct-match=\"true\" text-match=\"SourceAndTarget\">"
            "<sdl:prev-origin origin=\"mt\"/></sdl:seg>";
      break;
    default: def = "<sdl:seg id=\"" + mid + "\" origin-system=\"引擎\"/>";
  }
  out += "<trans-unit id=\"tu-" + mid + "\">" + nl;
  if (i % 9 == 0) out += "<!-- unit " + mid + " <note> -->" + nl;
  out += "<source>" + src + "</source>" + nl;
  out += "<seg-source><mrk mtype=\"seg\" mid=\"" + mid + "\">" + src + "</mrk></seg-source>" + nl;
  if (i % 17 != 5) out += "<target>" + tgt + "</target>" + nl;  // some units have no target
  out += "<sdl:seg-defs>" + def + "</sdl:seg-defs>" + nl + "</trans-unit>" + nl;
}

inline std::string make_varied_document(std::size_t units) {
  std::string t;
  t.reserve(units * 900 + 4096);
  t += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
       "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" "
       "xmlns:sdl=\"http://sdl.com/FileTypes/SdlXliff/1.0\">\n"
       "<doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>";
  for (std::size_t i = 2; i < units; i += 6) {
    const std::string mid = std::to_string(i + 1);
    t += "<rev-def id=\"d" + mid + "\" type=\"Delete\" author=\"r\" date=\"01/01/2026 00:00:00\"/>";
    t += "<rev-def id=\"a" + mid + "\" author=\"r\" date=\"01/01/2026 00:00:00\"/>";
  }
  t += "</rev-defs><cmt-defs/></doc-info>\n"
       "<file original=\"a.docx\" datatype=\"x-sdlfilterframework2\" source-language=\"zh-CN\" "
       "target-language=\" en-US \">\n<header></header>\n<body>\n";
  for (std::size_t i = 0; i < units; ++i) {
    if (i % 50 == 0) t += "<group id=\"g" + std::to_string(i) + "\">\n";
    append_varied_unit(t, i);
    if (i % 50 == 49 || i + 1 == units) t += "</group>\n";
  }
  t += "</body>\n</file>\n</xliff>\n";
  return t;
}

}  // namespace linvo::engine::test_support
