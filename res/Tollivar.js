/*
 * Tollivar client library: one method per command of the printing service.
 * Every command is a synchronous POST to the service on this computer; the
 * arguments travel in the query string as p1, p2, ...
 */
(function (window) {
    var serviceUrl = "http://127.0.0.1:59418";

    // Browsers without a native XMLHttpRequest offer it through ActiveX.
    function createRequest() {
        if (window.XMLHttpRequest)
            return new window.XMLHttpRequest();
        var progIds = ["Msxml2.XMLHTTP.6.0", "Msxml2.XMLHTTP.3.0", "Msxml2.XMLHTTP", "Microsoft.XMLHTTP"];
        for (var i = 0; i < progIds.length; i++) {
            try {
                return new window.ActiveXObject(progIds[i]);
            } catch (e) {
            }
        }
        throw new Error("当前浏览器不支持 XMLHttpRequest，无法连接 Tollivar 打印服务。");
    }

    // Texts travel as UTF-8 percent escapes, so "&", "=" and non-ASCII
    // characters reach the service unchanged.
    function encode(value) {
        return encodeURIComponent(value === undefined || value === null ? "" : String(value));
    }

    function Printer() {
    }

    // Sends "/" + funName with the remaining arguments as p1, p2, ... exactly
    // as given, and returns the answer's text.
    Printer.prototype.DoPostDatas = function (funName) {
        var url = serviceUrl + "/" + funName;
        for (var i = 1; i < arguments.length; i++)
            url += (i === 1 ? "?" : "&") + "p" + i + "=" + arguments[i];
        var request = createRequest();
        request.open("POST", url, false);
        request.send(null);
        return request.responseText;
    };

    Printer.prototype.GET_PRINTER_COUNT = function () {
        try {
            var count = parseInt(this.DoPostDatas("GET_PRINTER_COUNT"), 10);
            return isNaN(count) ? 0 : count;
        } catch (e) {
            return 0;
        }
    };

    Printer.prototype.GET_PRINTER_NAME = function (index) {
        return this.DoPostDatas("GET_PRINTER_NAME", index === undefined ? -1 : index);
    };

    Printer.prototype.PRINT_INIT = function () {
        return this.DoPostDatas("PRINT_INIT");
    };

    Printer.prototype.SET_PRINTER_INDEX = function (index) {
        return this.DoPostDatas("SET_PRINTER_INDEX", index);
    };

    Printer.prototype.SET_PRINT_COPIES = function (copies) {
        return this.DoPostDatas("SET_PRINT_COPIES", copies);
    };

    Printer.prototype.SET_PAPER_SIZE = function (width, height) {
        return this.DoPostDatas("SET_PAPER_SIZE", width, height);
    };

    Printer.prototype.SET_PAPER_ORIENT = function (orient) {
        return this.DoPostDatas("SET_PAPER_ORIENT", orient);
    };

    Printer.prototype.SET_PRINT_STYLE = function (name, value) {
        return this.DoPostDatas("SET_PRINT_STYLE", encode(name), encode(value));
    };

    Printer.prototype.ADD_PRINT_TEXT = function (x, y, width, height, text) {
        return this.DoPostDatas("ADD_PRINT_TEXT", x, y, width, height, encode(text));
    };

    Printer.prototype.ADD_PRINT_HTML = function (x, y, width, height, html) {
        return this.DoPostDatas("ADD_PRINT_HTML", x, y, width, height, encode(html));
    };

    Printer.prototype.NEW_PAGE = function () {
        return this.DoPostDatas("NEW_PAGE");
    };

    Printer.prototype.PREVIEW = function () {
        return this.DoPostDatas("PREVIEW");
    };

    window.PRINTER = new Printer();
    if (!window.getCPrinter) {
        window.getCPrinter = function () {
            return window.PRINTER;
        };
    }
})(window);
