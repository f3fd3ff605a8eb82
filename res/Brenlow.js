/*
 * Tollivar loader. Include this script in a page, then call getCPrinter()
 * to reach the printing service running on this computer.
 */
(function (window, document) {
    var libraryUrl = "http://127.0.0.1:59418/Tollivar.js";
    var state = "loading"; // "loading", "ready" or "missing"

    function insertLibrary() {
        var head = document.head || document.getElementsByTagName("head")[0];
        if (!head) {
            head = document.createElement("head");
            document.documentElement.insertBefore(head, document.documentElement.firstChild);
        }
        var script = document.createElement("script");
        script.type = "text/javascript";
        script.src = libraryUrl;
        script.onload = function () {
            state = window.PRINTER ? "ready" : "missing";
        };
        script.onerror = function () {
            state = "missing";
        };
        // Old browsers report the end of loading only through readyState.
        script.onreadystatechange = function () {
            if (this.readyState === "loaded" || this.readyState === "complete")
                state = window.PRINTER ? "ready" : "missing";
        };
        head.insertBefore(script, head.firstChild);
    }

    insertLibrary();

    window.getCPrinter = function () {
        if (window.PRINTER)
            return window.PRINTER;
        if (state === "missing")
            alert("未检测到 Tollivar 打印服务：请先安装并启动打印服务，然后刷新本页面。");
        else
            alert("Tollivar 打印服务尚未就绪，请稍候片刻再试。");
        return null;
    };
})(window, document);
