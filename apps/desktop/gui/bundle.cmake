# Writes the resource bundle's description: every file of the built page
# (PAGE) under /com/farrowgate/kivora/page/, the bridge script (BRIDGE) and
# the content security policy (CSP).
file(GLOB_RECURSE files RELATIVE ${PAGE} ${PAGE}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/com/farrowgate/kivora/page\">\n")
foreach(f ${files})
  string(APPEND xml "    <file alias=\"${f}\">${PAGE}/${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n  <gresource prefix=\"/com/farrowgate/kivora\">\n")
string(APPEND xml "    <file alias=\"bridge.js\">${BRIDGE}</file>\n")
string(APPEND xml "    <file alias=\"content-security-policy.txt\">${CSP}</file>\n")
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.tmp "${xml}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
