// The document shown in an HTML preview frame: the code as written, plus a line that reports
// the document's height to the interface (the frame's opaque origin keeps it unreadable).
const REPORT_HEIGHT =
  '<script>(function(){function r(){try{parent.postMessage({zvPreviewHeight:document.documentElement.scrollHeight},"*")}catch(e){}}' +
  'addEventListener("load",r);if(typeof ResizeObserver==="function")new ResizeObserver(r).observe(document.documentElement)})()<' +
  '/script>'

export function previewDocument(code: string): string {
  return code + REPORT_HEIGHT
}
