-- For wrk: every document of the example site in turn, on every connection.
local paths = {"/", "/css/site.css", "/js/site.js", "/img/logo.gif", "/docs/about.html"}
local at = 0
request = function()
  at = at % #paths + 1
  return wrk.format("GET", paths[at])
end
