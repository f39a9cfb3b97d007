// Proves that the stylesheet and the images came through: the heading has the
// stylesheet's colour, the logo decoded to its real size, and the vector mark
// was drawn (which a browser does only when it is sent as image/svg+xml).
(function () {
  var result = document.getElementById("result");
  var logo = document.getElementById("logo");
  var mark = document.getElementById("mark");
  var images = [logo, mark];

  function drawn(image, width) {
    return image.complete && image.naturalWidth === width;
  }

  function check() {
    if (!images.every(function (image) { return image.complete; })) {
      return;
    }
    var heading = document.querySelector("h1");
    var styled = getComputedStyle(heading).color === "rgb(45, 91, 138)";
    var imaged = drawn(logo, 96);
    var vector = drawn(mark, 48);
    var passed = styled && imaged && vector;
    result.textContent = (passed ? "pass" : "fail") + " (stylesheet " + (styled ? "applied" : "missing") +
      ", image " + (imaged ? "loaded" : "missing") + ", SVG " + (vector ? "drawn" : "missing") + ")";
    result.className = passed ? "pass" : "fail";
  }

  images.forEach(function (image) {
    image.addEventListener("load", check);
    image.addEventListener("error", check);
  });
  check();
})();
