// The application: renders the route it was opened at, once its stylesheet applies.
const result = document.getElementById("result");
const styled = getComputedStyle(result).color === "rgb(0, 128, 0)";
result.textContent = `rendered ${location.pathname}${styled ? " (styled)" : " (unstyled)"}`;
